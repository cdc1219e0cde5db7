#!/usr/bin/env bash
# Render passes without draws through the Khronos loader on a simulated GPU
# of each generation leave the same bytes in direct rendering, tiled with
# one bin, and tiled with several bins. Direct rendering clears multisampled
# attachments with draws of rectangles (A8XX by the blit event). Tiled, the
# bins run without and with the binning pass (which sees no draws, so the
# conditional loads and stores of every bin test empty visibility), on A7XX
# and later also with the binning pass on the binning thread, and
# again with every load made by a draw (3d_load) and with every store made as
# for an unaligned area (unaligned_store: the 2D engine, or a draw for
# multisampled attachments). Tiled, the bins copy into
# tile memory by draws (the unresolves of multisampled rendering to
# single-sampled attachments, and with 3d_load every load) and out of it
# (multisampled stores over unaligned areas, a B8G8R8A8 view of an
# R8G8B8A8 image among them, whose swap those draws keep where the image's
# tiles are mutable, on the 830); direct rendering has no bins.
# The multisampled attachments have UBWC unless noubwc is given (the
# single-sampled ones are kept uncompressed by their host transfers); the
# passes also run with UBWC on, where the simulated GPU counts the UBWC
# blocks it stored uncompressed and read back, but for the unaligned stores:
# their bins load the attachments' pixels outside the render area, which no
# writer stored, and a UBWC reader faults on such a block. The depth
# attachments' LRZ buffers are
# cleared with the depth (by the LRZ clear event, which the simulated GPU
# counts, where the GPU tracks the direction; on 630 by the 2D engine); with
# LRZ off (nolrz), in direct rendering and with the bins forced, there is no
# LRZ clear and the bytes are the same.
set -euo pipefail
probe=$1 manifest=$2 kgsl=$3
. "$(dirname "$0")/through_loader.sh"
err=$(mktemp)
trap 'rm -f "$err"' EXIT
ubwc=noubwc
run() {
  out=$(OMBREL_KGSL_GPU=$1 KO_DEBUG=$2${ubwc:+,$ubwc} through_loader "$probe" ${3:+"$3"} 2>"$err") ||
    { echo "GPU $1, KO_DEBUG=$2: ${out:-failed}" >&2; cat "$err" >&2; exit 1; }
  [ "$out" = ok ] || { echo "GPU $1, KO_DEBUG=$2: $out" >&2; cat "$err" >&2; exit 1; }
  into=$(sed -n 's/^tile draws: \([0-9]*\) into tile memory, \([0-9]*\) into memory$/\1/p' "$err")
  out_of=$(sed -n 's/^tile draws: \([0-9]*\) into tile memory, \([0-9]*\) into memory$/\2/p' "$err")
  [ -n "$into" ] || { echo "GPU $1, KO_DEBUG=$2: no count of tile draws" >&2; cat "$err" >&2; exit 1; }
  clears=$(sed -n 's/^lrz clears: \([0-9]*\)$/\1/p' "$err")
  [ -n "$clears" ] || { echo "GPU $1, KO_DEBUG=$2: no count of LRZ clears" >&2; cat "$err" >&2; exit 1; }
  case $2 in
    *,nolrz) [ "$clears" = 0 ] || { echo "GPU $1, KO_DEBUG=$2: $clears LRZ clears" >&2; exit 1; } ;;
    # A pass named alone (the swapped view's store) has no depth attachment.
    *) [ $1 = 630 ] || [ -n "${3:-}" ] || [ "$clears" -gt 0 ] ||
         { echo "GPU $1, KO_DEBUG=$2: no LRZ clear" >&2; exit 1; } ;;
  esac
}
for gpu in 630 740 830; do
  for mode in sysmem sysmem,nolrz; do
    run $gpu $mode
    [ "$into $out_of" = "0 0" ] || { echo "GPU $gpu, $mode: $into and $out_of draws in bins" >&2; exit 1; }
  done
  for mode in gmem gmem,forcebin,nobin gmem,forcebin; do
    run $gpu $mode
    [ "$into" -gt 0 ] && [ "$out_of" -gt 0 ] ||
      { echo "GPU $gpu, $mode: $into draws into tile memory, $out_of out of it" >&2; exit 1; }
    plain=$into plain_out=$out_of
    run $gpu $mode,3d_load
    [ "$into" -gt "$plain" ] ||
      { echo "GPU $gpu, $mode,3d_load: $into draws into tile memory, not more than $plain" >&2; exit 1; }
    run $gpu $mode,unaligned_store
    [ "$out_of" -gt "$plain_out" ] ||
      { echo "GPU $gpu, $mode,unaligned_store: $out_of draws out of tile memory, not more than $plain_out" >&2
        exit 1; }
  done
  run $gpu gmem,forcebin,nolrz
  [ "$into" -gt 0 ] && [ "$out_of" -gt 0 ] ||
    { echo "GPU $gpu, gmem,forcebin,nolrz: $into draws into tile memory, $out_of out of it" >&2; exit 1; }
  if [ $gpu != 630 ]; then run $gpu gmem,forcebin,forcecb; run $gpu gmem,forcebin,forcecb,nolrz; fi
  # A multisampled B8G8R8A8 view of an R8G8B8A8 image leaves tile memory
  # by a draw.
  run $gpu gmem "store of a swapped view"
  [ "$out_of" -gt 0 ] || { echo "GPU $gpu: the swapped view's store left tile memory by no draw" >&2; exit 1; }
  ubwc=
  for mode in sysmem gmem gmem,forcebin,nobin gmem,forcebin gmem,forcebin,3d_load; do
    run $gpu $mode
    grep -q '^ubwc blocks: [1-9][0-9]* written, [1-9][0-9]* read$' "$err" ||
      { echo "GPU $gpu, $mode: UBWC not used" >&2; cat "$err" >&2; exit 1; }
  done
  ubwc=noubwc
done
