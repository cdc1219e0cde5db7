#!/usr/bin/env bash
# Image clears, copies, blits and resolves through the Khronos loader on a
# simulated GPU of each generation land exactly the bytes they must.
# Resolves run on 830 only: on 630 and 740 a multisampled image is cleared
# by a draw outside any render mode, which the simulated GPU faults.
set -euo pipefail
probe=$1 manifest=$2 kgsl=$3
run() {
  out=$(OMBREL_KGSL_GPU=$1 VK_DRIVER_FILES="$manifest" VK_ICD_FILENAMES="$manifest" \
        VK_LOADER_LAYERS_DISABLE='~all~' \
        LD_PRELOAD="${OMBREL_SANITIZER_PRELOAD:+$OMBREL_SANITIZER_PRELOAD:}$kgsl" "$probe" "$2") ||
    { echo "GPU $1, $2: ${out:-failed}" >&2; exit 1; }
  [ "$out" = ok ] || { echo "GPU $1, $2: $out" >&2; exit 1; }
}
for gpu in 630 740 830; do run $gpu transfers; done
run 830 resolves
