#!/usr/bin/env bash
# Image clears, copies, blits and resolves through the Khronos loader on a
# simulated GPU of each generation land exactly the bytes they must.
# On 630 and 740 vkCmdClearColorImage clears a multisampled image by a draw,
# which the simulated GPU does not run yet: their resolves take a source
# that a tiled render pass cleared and stored.
# The multisampled images have UBWC (the single-sampled ones are kept
# uncompressed by their host transfers, which the reference reads): the
# simulated GPU counts the UBWC blocks the resolves' sources were stored in
# and read back from.
set -euo pipefail
probe=$1 manifest=$2 kgsl=$3
. "$(dirname "$0")/through_loader.sh"
err=$(mktemp)
trap 'rm -f "$err"' EXIT
run() {
  out=$(OMBREL_KGSL_GPU=$1 KO_DEBUG=${3:-} through_loader "$probe" "$2" 2>"$err") ||
    { echo "GPU $1, $2: ${out:-failed}" >&2; cat "$err" >&2; exit 1; }
  [ "$out" = ok ] || { echo "GPU $1, $2: $out" >&2; cat "$err" >&2; exit 1; }
}
ubwc_used() {
  grep -q '^ubwc blocks: [1-9][0-9]* written, [1-9][0-9]* read$' "$err" ||
    { echo "GPU $1, $2: UBWC not used" >&2; cat "$err" >&2; exit 1; }
}
for gpu in 630 740 830; do run $gpu transfers; done
run 830 resolves
ubwc_used 830 resolves
for gpu in 630 740; do run $gpu pass-resolves gmem; ubwc_used $gpu pass-resolves; done
