#!/usr/bin/env bash
# Render passes without draws through the Khronos loader on a simulated GPU
# of each generation leave the same bytes in direct rendering, tiled with
# one bin, and tiled with several bins. Direct rendering clears multisampled
# attachments with draws of rectangles (A8XX by the blit event). Tiled, the
# bins run without and with the binning pass (which sees no draws, so the
# conditional loads and stores of every bin test empty visibility), on A7XX
# and later also with the binning pass on the binning thread.
set -euo pipefail
probe=$1 manifest=$2 kgsl=$3
run() {
  out=$(OMBREL_KGSL_GPU=$1 KO_DEBUG=$2 VK_DRIVER_FILES="$manifest" VK_ICD_FILENAMES="$manifest" \
        VK_LOADER_LAYERS_DISABLE='~all~' \
        LD_PRELOAD="${OMBREL_SANITIZER_PRELOAD:+$OMBREL_SANITIZER_PRELOAD:}$kgsl" "$probe" ${3:+"$3"}) ||
    { echo "GPU $1, KO_DEBUG=$2: ${out:-failed}" >&2; exit 1; }
  [ "$out" = ok ] || { echo "GPU $1, KO_DEBUG=$2: $out" >&2; exit 1; }
}
for gpu in 630 740 830; do
  for mode in sysmem gmem gmem,forcebin,nobin gmem,forcebin; do run $gpu $mode; done
  if [ $gpu != 630 ]; then run $gpu gmem,forcebin,forcecb; fi
done
