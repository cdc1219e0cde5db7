#!/usr/bin/env bash
# LRZ through the Khronos loader on a simulated GPU of each generation: every
# depth scene gives the image of its CPU reference with the driver's LRZ on,
# off (nolrz) and without its fast clear (nolrzfc), in direct rendering,
# tiled with one bin and tiled with the bins forced, without and with the
# binning pass. A draw that LRZ hides behind an earlier one is not shaded
# (fewer fragment-shader invocations than with LRZ off), and an LRZ that
# tests in the wrong direction (the simulator's test hook) culls visible
# fragments: the image is wrong, which shows that the LRZ really tests.
set -euo pipefail
probe=$1 manifest=$2 kgsl=$3
. "$(dirname "$0")/through_loader.sh"
err=$(mktemp)
trap 'rm -f "$err"' EXIT
# run GPU SCENE KO_DEBUG [probe argument]: the probe must say ok.
run() {
  out=$(OMBREL_KGSL_GPU=$1 KO_DEBUG=$3,noubwc through_loader "$probe" "$2" ${4:+"$4"} 2>"$err") ||
    { echo "GPU $1, $2, $3${LRZ_BREAK:+, broken $LRZ_BREAK}: ${out:-failed}" >&2; cat "$err" >&2; exit 1; }
  [ "$out" = ok ] || { echo "GPU $1, $2, $3: $out" >&2; cat "$err" >&2; exit 1; }
}
# run_wrong GPU SCENE KO_DEBUG: with the direction broken the image differs
# (and nothing else fails).
run_wrong() {
  if out=$(OMBREL_KGSL_LRZ_BREAK=direction OMBREL_KGSL_GPU=$1 KO_DEBUG=$3,noubwc \
           through_loader "$probe" "$2" 2>"$err"); then
    echo "GPU $1, $2, $3: an LRZ that tests in the wrong direction left the right image" >&2; exit 1
  fi
  grep -q "channels differ" "$err" ||
    { echo "GPU $1, $2, $3: the broken LRZ did not just change the image" >&2; cat "$err" >&2; exit 1; }
}
invocations() { sed -n 's/^fragment invocations: //p' "$err"; }

modes="sysmem gmem gmem,forcebin,nobin gmem,forcebin"
for gpu in 630 740 830; do
  for scene in front-to-back back-to-front front-to-back-lequal greater-front-to-back greater-back-to-front secondary \
               direction-change no-depth-write shader-depth color-modes clears clear-commands load copy; do
    for mode in $modes; do
      run $gpu $scene $mode
      run $gpu $scene $mode,nolrz
    done
  done
  for scene in clears clear-commands load copy secondary; do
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
  done
done
