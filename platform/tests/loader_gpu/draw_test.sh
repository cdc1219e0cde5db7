#!/usr/bin/env bash
# Draws through the Khronos loader on a simulated GPU of each generation give
# the images their geometry says in every render mode the driver's options
# force: direct rendering, tiled with one bin, tiled with the bins forced
# (two on 630; a 32x32 target is one bin on the others) without and with the
# binning pass. With the binning pass, a draw
# that lies in one bin is skipped in the other and the image is unchanged.
# On A7XX and later the binning pass also runs on the binning thread
# (concurrent binning), forced and allowed by the driver's option.
# Pipeline statistics count each draw once in every mode: a tiled pass with
# a vertex-stage query bins even with nobin (the bins run the vertex stage
# again and keep the counters stopped).
# Each scene also runs with LRZ off (nolrz), where the simulated GPU counts
# no LRZ draw and no LRZ clear: a scene whose draws test depth in every mode
# it runs (with LRZ on its draws ran the LRZ test); one whose depth
# attachment only its clears reach in direct rendering and with the bins
# forced; one without a depth attachment, which never uses LRZ, tiled with
# the bins forced, without the binning pass, alone (the bins scene with it;
# the overflow scene, the costliest by far, runs with LRZ on alone).
set -euo pipefail
probe=$1 manifest=$2 kgsl=$3 gpus=${4:-630 740 830}
. "$(dirname "$0")/through_loader.sh"
err=$(mktemp) plain_images=$(mktemp) ubwc_images=$(mktemp)
trap 'rm -f "$err" "$plain_images" "$ubwc_images"' EXIT
run() {
  out=$(OMBREL_KGSL_GPU=$1 KO_DEBUG=$3,noubwc OMBREL_KGSL_LOG=1 through_loader "$probe" "$2" 2>"$err") ||
    { echo "GPU $1, $2, $3: ${out:-failed}" >&2; cat "$err" >&2; exit 1; }
  [ "$out" = ok ] || { echo "GPU $1, $2, $3: $out" >&2; cat "$err" >&2; exit 1; }
  case ,$3, in
    *,nolrz,*)
      grep -q '^lrz draws: 0 tested, 0 written, 0 samples culled$' "$err" && grep -q '^lrz clears: 0$' "$err" ||
        { echo "GPU $1, $2, $3: LRZ used" >&2; cat "$err" >&2; exit 1; } ;;
  esac
}
# The last run used LRZ: its draws ran the LRZ test.
lrz_tested() {
  grep -q '^lrz draws: [1-9][0-9]* tested' "$err" ||
    { echo "GPU $1, $2, $3: wanted draws that ran the LRZ test" >&2; cat "$err" >&2; exit 1; }
}
# run_lrz GPU SCENE MODE: a scene whose draws test depth, with LRZ on and
# off.
run_lrz() { run $1 $2 $3; lrz_tested $1 $2 $3; run $1 $2 $3,nolrz; }
# The simulated GPU's count of draws its bins ran and skipped.
bin_draws() {
  grep -q "^bin draws: $4$" "$err" ||
    { echo "GPU $1, $2, $3: wanted bin draws \"$4\"" >&2; cat "$err" >&2; exit 1; }
}
# Its count of binning passes run on the binning thread.
concurrent() {
  grep -q "^concurrent binning passes: $4$" "$err" ||
    { echo "GPU $1, $2, $3: wanted $4 concurrent binning passes" >&2; cat "$err" >&2; exit 1; }
}
# same_with_ubwc GPU SCENE MODE: the scene with UBWC on (the driver's
# default; every other run here turns it off) leaves byte for byte the
# images of the run without it, and the simulated GPU counts UBWC blocks
# its writers stored uncompressed and reads that found them so (none
# without UBWC).
same_with_ubwc() {
  : >"$plain_images"
  OMBREL_PROBE_IMAGES=$plain_images run $1 $2 $3
  grep -q '^ubwc blocks: 0 written, 0 read$' "$err" ||
    { echo "GPU $1, $2, $3: UBWC blocks with noubwc" >&2; cat "$err" >&2; exit 1; }
  : >"$ubwc_images"
  out=$(OMBREL_PROBE_IMAGES=$ubwc_images OMBREL_KGSL_GPU=$1 KO_DEBUG=$3 through_loader "$probe" "$2" 2>"$err") ||
    { echo "GPU $1, $2, $3 with UBWC: ${out:-failed}" >&2; cat "$err" >&2; exit 1; }
  [ "$out" = ok ] || { echo "GPU $1, $2, $3 with UBWC: $out" >&2; cat "$err" >&2; exit 1; }
  grep -q '^ubwc blocks: [1-9][0-9]* written, [1-9][0-9]* read$' "$err" ||
    { echo "GPU $1, $2, $3: UBWC not used" >&2; cat "$err" >&2; exit 1; }
  [ -s "$ubwc_images" ] && cmp -s "$plain_images" "$ubwc_images" ||
    { echo "GPU $1, $2, $3: the images with UBWC differ from those without" >&2; exit 1; }
}
modes="sysmem gmem gmem,forcebin,nobin gmem,forcebin"
for gpu in $gpus; do
  for scene in coverage flat flat-last gradient forms facing perspective clip scissor fragment vertex-formats push-constants \
               points lines polygon-modes clip-distances msaa-coverage msaa-depth msaa-masks msaa-sample-shading \
               msaa-min-sample-shading msaa-centroid msaa-interpolate-at msaa-offset-perspective msaa2-coverage \
               msaa2-interpolate-at msaa8-resolve statistics depth-ops stencil-ops stencil-compare blend msrtss-load \
               fetch-samples input-samples; do
    for mode in $modes; do
      case $scene,$mode in
        msaa-depth,* | depth-ops,*) run_lrz $gpu $scene $mode ;;
        # The stencil scenes' draws test stencil alone: LRZ is set up and
        # cleared (by the LRZ clear event where the GPU tracks the
        # direction; on 630 by the 2D engine), never tested.
        stencil-*,sysmem | stencil-*,gmem,forcebin)
          run $gpu $scene $mode
          if [ $gpu != 630 ]; then
            grep -q '^lrz clears: [1-9]' "$err" || { echo "GPU $gpu, $scene, $mode: no LRZ clear" >&2; exit 1; }
          fi
          run $gpu $scene $mode,nolrz ;;
        stencil-*) run $gpu $scene $mode ;;
        *,gmem,forcebin,nobin) run $gpu $scene $mode; run $gpu $scene $mode,nolrz ;;
        *) run $gpu $scene $mode ;;
      esac
    done
  done
  # A tiled two-channel 8-bit target, whose 32 rows are one macrotile row
  # of pairs of 1-byte elements; and one the texture unit reads in that
  # layout (a local read in direct rendering; tiled, from tile memory).
  for mode in $modes; do run $gpu rg8-target $mode; run $gpu local-read-rg8 $mode; done
  run $gpu rg8-target gmem,forcebin,nobin,nolrz
  run $gpu local-read-rg8 gmem,forcebin,nobin,nolrz
  # A fragment density map whose bottom texel asks for fragments of 2x2
  # pixels (2x1: wide): tiled, a bin in it is drawn scaled into tile memory
  # and stored scaled up (the bin scaling of A7XX and later; the viewports
  # alone on A6XX), a bin above it exactly as in direct rendering; the
  # fragment coordinates of a scaled fragment are its centre.
  for scene in density-map density-map-coords density-map-wide density-map-wide-coords; do
    run $gpu ${scene/map/map-direct} sysmem
    run $gpu ${scene/map/map-one-bin} gmem
    for mode in gmem,forcebin,nobin gmem,forcebin,nobin,nolrz gmem,forcebin; do run $gpu $scene $mode; done
    if [ $gpu != 630 ]; then run $gpu $scene gmem,forcebin,forcecb; fi
  done
  # The same map with two views of a multiview rendering, a layer each
  # (upside down in the second), and rendered into an image created
  # subsampled and then sampled: its bins stay scaled where they were
  # stored, and filtering across them reads the aprons.
  for scene in density-map-views density-map-views-coords density-map-subsampled; do
    run $gpu ${scene/map/map-direct} sysmem
    run $gpu ${scene/map/map-one-bin} gmem
    for mode in gmem,forcebin,nobin gmem,forcebin,nobin,nolrz gmem,forcebin; do run $gpu $scene $mode; done
    if [ $gpu != 630 ]; then run $gpu $scene gmem,forcebin,forcecb; fi
  done
  # Subsampled images two and three columns of bins wide whose bottom
  # row's second bin is scaled: aprons down its sides too. With three the
  # driver moves it away from its left neighbour by the tile alignment (the
  # 630's 32 pixels), or stores it unscaled where that step would take it
  # out of its own area (the 96 pixels of the 740 and 830); so too the
  # bottom bin of 4 rows of an image 36 rows high, too near the one above.
  for scene in density-map-subsampled-columns density-map-subsampled-moved density-map-subsampled-short; do
    run $gpu ${scene/map/map-direct} sysmem
    for mode in gmem,forcebin,nobin gmem,forcebin,nobin,nolrz gmem,forcebin; do run $gpu $scene $mode; done
    if [ $gpu != 630 ]; then run $gpu $scene gmem,forcebin,forcecb; fi
  done
  # A map of a layer per layer of the rendering (not multiview): each
  # layer's primitives go to the viewport of their layer. The bin scaling of
  # A7XX and later has a scale and offset per view, which the primitives of
  # the second layer take from the second view through their viewport.
  for scene in density-map-layers density-map-layers-coords; do
    run $gpu ${scene/map/map-direct} sysmem
    run $gpu ${scene/map/map-one-bin} gmem
    for mode in gmem,forcebin,nobin gmem,forcebin,nobin,nolrz gmem,forcebin; do run $gpu $scene $mode; done
    if [ $gpu != 630 ]; then
      run $gpu $scene gmem,forcebin,forcecb
      grep -q "^viewport-scaled primitives: [1-9]" "$err" ||
        { echo "GPU $gpu, $scene: no primitive took its viewport's bin scaling" >&2; cat "$err" >&2; exit 1; }
    fi
  done
  # Offsets of the map given at the end of the rendering: the bins move on
  # the grid of one more tile where the viewports are per view, and take
  # the map's texel under them; on 630 they stay and sample it moved.
  for scene in density-map-offset density-map-offset-coords density-map-offset-wide; do
    run $gpu ${scene/map/map-direct} sysmem
    for mode in gmem,forcebin,nobin gmem,forcebin,nobin,nolrz gmem,forcebin; do run $gpu $scene $mode; done
    if [ $gpu != 630 ]; then run $gpu $scene gmem,forcebin,forcecb; fi
  done
  # A target of each class of colour-attachment format, packed ones among
  # them, cleared and stored by the tile memory's blits when tiled.
  for mode in $modes; do run $gpu formats $mode; done
  run $gpu formats gmem,forcebin,nobin,nolrz
  if [ $gpu != 630 ]; then run $gpu formats gmem,forcebin,forcecb; fi
  # Five targets of different formats, each with its own partial write
  # mask, one blending, over a depth test: with LRZ on and off, and tiled
  # in the two bins of 32 rows that each run the one draw.
  for mode in $modes; do run_lrz $gpu mrt-masks $mode; done
  bin_draws $gpu mrt-masks gmem,forcebin,nolrz "2 run, 0 skipped"
  if [ $gpu != 630 ]; then
    run $gpu mrt-masks gmem,forcebin,forcecb
    concurrent $gpu mrt-masks gmem,forcebin,forcecb 1
    lrz_tested $gpu mrt-masks gmem,forcebin,forcecb
    run $gpu mrt-masks gmem,forcebin,forcecb,nolrz
  fi
  # Programmed sample locations where the model offers them.
  if [ $gpu != 630 ]; then
    for mode in $modes gmem,forcebin,nobin,nolrz; do run $gpu msaa-locations $mode; done
  fi
  # Four draws, each in one of the two bins of 16 rows: every bin runs the
  # draws its stream marks visible and skips the others; without the
  # binning pass nothing is skipped.
  run $gpu bins gmem,forcebin
  bin_draws $gpu bins gmem,forcebin "4 run, 4 skipped"
  run $gpu bins gmem,forcebin,nobin
  bin_draws $gpu bins gmem,forcebin,nobin "0 run, 0 skipped"
  run $gpu bins sysmem
  run $gpu bins gmem,forcebin,nolrz
  bin_draws $gpu bins gmem,forcebin,nolrz "4 run, 4 skipped"
  # Concurrent binning (A7XX and later): the binning pass on the binning
  # thread, its streams read by the bins just the same, forced (without the
  # timestamp handshake) and allowed by the option (with it).
  if [ $gpu != 630 ]; then
    run $gpu bins gmem,forcebin,forcecb
    bin_draws $gpu bins gmem,forcebin,forcecb "4 run, 4 skipped"
    concurrent $gpu bins gmem,forcebin,forcecb 1
    ko_allow_concurrent_binning=true run $gpu bins gmem,forcebin
    bin_draws $gpu bins gmem,forcebin "4 run, 4 skipped"
    concurrent $gpu bins gmem,forcebin 1
  fi
  run $gpu bins gmem,forcebin
  concurrent $gpu bins gmem,forcebin 0
  # The bins scene in a rendering suspended twice and resumed, in one
  # command buffer and across two of one submission.
  for mode in $modes gmem,forcebin,nobin,nolrz; do run $gpu suspended $mode; run $gpu suspended-two-buffers $mode; done
  run $gpu suspended gmem,forcebin
  bin_draws $gpu suspended gmem,forcebin "4 run, 4 skipped"
  if [ $gpu != 630 ]; then run $gpu suspended-two-buffers gmem,forcebin,forcecb; fi
  # Three subpasses linked by input attachments that are never stored, with
  # a depth attachment, and dynamic rendering's local read of an attachment
  # never stored: tiled, every read of them is one of tile memory at the
  # bin's place. The subpasses' draws test depth.
  for mode in $modes; do run_lrz $gpu input-attachments $mode; run $gpu local-read $mode; done
  run $gpu local-read gmem,forcebin,nobin,nolrz
  if [ $gpu != 630 ]; then
    run $gpu local-read gmem,forcebin,forcecb
    concurrent $gpu local-read gmem,forcebin,forcecb 1
    run $gpu input-attachments gmem,forcebin,forcecb
    concurrent $gpu input-attachments gmem,forcebin,forcecb 1
    lrz_tested $gpu input-attachments gmem,forcebin,forcecb
    run $gpu input-attachments gmem,forcebin,forcecb,nolrz
    ko_allow_concurrent_binning=true run $gpu input-attachments gmem,forcebin
    concurrent $gpu input-attachments gmem,forcebin 1
    lrz_tested $gpu input-attachments gmem,forcebin
    ko_allow_concurrent_binning=true run $gpu input-attachments gmem,forcebin,nolrz
    concurrent $gpu input-attachments gmem,forcebin,nolrz 1
    run_lrz $gpu msaa-depth gmem,forcebin,forcecb
  fi
  # A primitive stream that overflows: the bin draws everything its pipe's
  # stream lost, and the next command buffer, recorded after the driver
  # read the overflow word, gets a pitch that holds it.
  run $gpu overflow gmem,forcebin
  grep -q "^streams overflowed: 1$" "$err" || { echo "GPU $gpu, overflow: wanted one overflow" >&2; cat "$err" >&2; exit 1; }
  bin_draws $gpu overflow gmem,forcebin "4 run, 4 skipped"
  # The local read of a B8G8R8A8 view of an R8G8B8A8 image created mutable:
  # tiled, tile memory holds it under its swap where the image's tiles are
  # mutable (the 830), and the input attachment keeps the swap.
  for mode in $modes; do run $gpu local-read-swapped $mode; done
  if [ $gpu != 630 ]; then run $gpu local-read-swapped gmem,forcebin,forcecb; fi
  # With UBWC: colour, depth, stencil and multisampled attachments written
  # by draws, blended over and stored from tile memory, read back by the 2D
  # engine; input attachments; an image rendered and then sampled by a
  # later draw.
  for scene in gradient blend depth-ops stencil-ops msaa-depth msaa8-resolve formats mrt-masks rg8-target \
               input-attachments local-read-rg8; do
    for mode in sysmem gmem,forcebin; do same_with_ubwc $gpu $scene $mode; done
  done
  same_with_ubwc $gpu density-map-direct-subsampled sysmem
  # A writer that breaks the mark: the readback's 2D engine faults naming
  # the block it meets.
  if out=$(OMBREL_KGSL_UBWC_BREAK=1 OMBREL_KGSL_GPU=$gpu KO_DEBUG=sysmem OMBREL_KGSL_LOG=1 \
             through_loader "$probe" gradient 2>"$err"); then
    echo "GPU $gpu: a broken UBWC mark went unnoticed: $out" >&2; exit 1
  fi
  { echo "$out"; cat "$err"; } |
    grep -q 'UBWC block of pixel (0, 0) layer 0 has flag 0xa4 at 0x[0-9a-f]*: a compressed block is not simulated' ||
    { echo "GPU $gpu: no fault naming the broken UBWC mark: $out" >&2; cat "$err" >&2; exit 1; }
done
