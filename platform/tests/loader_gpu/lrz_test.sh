#!/usr/bin/env bash
# LRZ through the Khronos loader on a simulated GPU of each generation: every
# depth scene gives the image of its CPU reference with the driver's LRZ on,
# off (nolrz) and without its fast clear (nolrzfc), in direct rendering,
# tiled with one bin and tiled with the bins forced, without and with the
# binning pass. A draw that LRZ hides behind an earlier one is not shaded
# (fewer fragment-shader invocations than with LRZ off); and the
# simulator's test hooks that break the LRZ on purpose cull visible
# fragments: an LRZ that tests in the wrong direction, one whose views or
# layers share one layer, one whose feedback mask names every depth-test
# mode (a shader that moves depth back then writes bounds nearer than its
# depths). The image is wrong, which shows that each really tests. The
# simulated GPU's count of LRZ draws shows that with LRZ on the draws ran
# the LRZ test (but on 630, which does not track the direction, those of a
# secondary inside the pass, which cannot know the primary's LRZ state),
# and that with it off none did and nothing cleared it. A fourth argument
# names the GPUs to run on (all three when absent).
set -euo pipefail
probe=$1 manifest=$2 kgsl=$3 gpus=${4:-630 740 830}
. "$(dirname "$0")/through_loader.sh"
err=$(mktemp)
trap 'rm -f "$err"' EXIT
# run GPU SCENE KO_DEBUG [probe argument]: the probe must say ok.
run() {
  out=$(OMBREL_KGSL_GPU=$1 KO_DEBUG=$3,noubwc through_loader "$probe" "$2" ${4:+"$4"} 2>"$err") ||
    { echo "GPU $1, $2, $3${LRZ_BREAK:+, broken $LRZ_BREAK}: ${out:-failed}" >&2; cat "$err" >&2; exit 1; }
  [ "$out" = ok ] || { echo "GPU $1, $2, $3: $out" >&2; cat "$err" >&2; exit 1; }
  case ,$3,$1,$2 in
    *,nolrz,*)
      grep -q '^lrz draws: 0 tested, 0 written, 0 samples culled$' "$err" && grep -q '^lrz clears: 0$' "$err" ||
        { echo "GPU $1, $2, $3: LRZ used" >&2; cat "$err" >&2; exit 1; } ;;
    *,630,secondary) ;;
    *)
      grep -q '^lrz draws: [1-9][0-9]* tested' "$err" ||
        { echo "GPU $1, $2, $3: wanted draws that ran the LRZ test" >&2; cat "$err" >&2; exit 1; } ;;
  esac
}
# run_wrong GPU SCENE KO_DEBUG [BREAK]: with the LRZ broken (the direction
# unless said) the image differs (and nothing else fails).
run_wrong() {
  local broken=${4:-direction}
  if out=$(OMBREL_KGSL_LRZ_BREAK=$broken OMBREL_KGSL_GPU=$1 KO_DEBUG=$3,noubwc \
           through_loader "$probe" "$2" 2>"$err"); then
    echo "GPU $1, $2, $3: an LRZ broken ($broken) left the right image" >&2; exit 1
  fi
  grep -q "channels differ" "$err" ||
    { echo "GPU $1, $2, $3: the LRZ broken ($broken) did not just change the image" >&2; cat "$err" >&2; exit 1; }
}
invocations() { sed -n 's/^fragment invocations: //p' "$err"; }

modes="sysmem gmem gmem,forcebin,nobin gmem,forcebin"
for gpu in $gpus; do
  for scene in front-to-back back-to-front front-to-back-lequal greater-front-to-back greater-back-to-front secondary \
               direction-change no-depth-write shader-depth color-modes clears clear-commands load copy feedback \
               multiview layered; do
    for mode in $modes; do
      run $gpu $scene $mode
      run $gpu $scene $mode,nolrz
    done
  done
  for scene in clears clear-commands load copy secondary multiview; do
    for mode in sysmem gmem,forcebin; do run $gpu $scene $mode,nolrzfc; done
    # Concurrent binning (A7XX and later).
    if [ $gpu != 630 ]; then run $gpu $scene gmem,forcebin,forcecb; fi
  done
  # The rectangle behind the first one: its shader may discard, so its depth
  # test runs after shading; LRZ culls it first.
  run $gpu shader-depth sysmem,nolrz count
  without=$(invocations)
  [ "$without" = 2304 ] || { echo "GPU $gpu: $without fragment invocations without LRZ, not 2304" >&2; exit 1; }
  run $gpu shader-depth sysmem count
  with=$(invocations)
  # The 630 has no LRZ feedback: the driver turns LRZ writes off in direct
  # rendering, so there only its clear value can cull.
  if [ $gpu = 630 ]; then
    [ "$with" = "$without" ] || { echo "GPU 630: $with fragment invocations with LRZ, not $without" >&2; exit 1; }
  else
    [ "$with" -lt "$without" ] ||
      { echo "GPU $gpu: LRZ culled nothing ($with fragment invocations, $without without it)" >&2; exit 1; }
  fi
  for mode in sysmem gmem,forcebin; do
    run_wrong $gpu back-to-front $mode
    LRZ_BREAK=direction OMBREL_KGSL_LRZ_BREAK=direction run $gpu back-to-front $mode,nolrz
    # The 630 writes no LRZ in direct rendering, so views and layers that
    # share one show only tiled; it has no feedback mask to break.
    if [ $gpu != 630 ] || [ $mode != sysmem ]; then
      run_wrong $gpu multiview $mode layer
      run_wrong $gpu layered $mode layer
    fi
    if [ $gpu != 630 ]; then run_wrong $gpu feedback $mode feedback; fi
  done
done
