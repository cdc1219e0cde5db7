#!/usr/bin/env bash
# Image clears, copies, blits and resolves through the Khronos loader on a
# simulated GPU of each generation land exactly the bytes they must.
# On 630 and 740 vkCmdClearColorImage clears a multisampled image by a draw,
# which the simulated GPU does not run yet: their resolves take a source
# that a tiled render pass cleared and stored.
set -euo pipefail
probe=$1 manifest=$2 kgsl=$3
. "$(dirname "$0")/through_loader.sh"
run() {
  out=$(OMBREL_KGSL_GPU=$1 KO_DEBUG=${3:-} through_loader "$probe" "$2") ||
    { echo "GPU $1, $2: ${out:-failed}" >&2; exit 1; }
  [ "$out" = ok ] || { echo "GPU $1, $2: $out" >&2; exit 1; }
}
for gpu in 630 740 830; do run $gpu transfers; done
run 830 resolves
for gpu in 630 740; do run $gpu pass-resolves gmem; done
