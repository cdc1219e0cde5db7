#!/usr/bin/env bash
# Buffer copies, updates and fills through the Khronos loader on a simulated
# GPU of each generation land exactly the bytes they must.
set -euo pipefail
probe=$1 manifest=$2 kgsl=$3
for gpu in 630 740 830; do
  out=$(OMBREL_KGSL_GPU=$gpu VK_DRIVER_FILES="$manifest" VK_ICD_FILENAMES="$manifest" \
        VK_LOADER_LAYERS_DISABLE='~all~' \
        LD_PRELOAD="${OMBREL_SANITIZER_PRELOAD:+$OMBREL_SANITIZER_PRELOAD:}$kgsl" "$probe")
  [ "$out" = ok ] || { echo "GPU $gpu: $out" >&2; exit 1; }
done
