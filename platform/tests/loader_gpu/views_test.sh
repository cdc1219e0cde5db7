#!/usr/bin/env bash
# Several viewports, layers and views through the Khronos loader on a
# simulated GPU of each generation give the images their geometry says,
# layer by layer, in direct rendering and tiled (one bin, and the bins forced
# with the binning pass, whose streams the bins must have run draws by;
# the driver bins no tessellated draw). No scene has a depth attachment, so
# LRZ is never used: each runs with it off (nolrz) tiled with the bins
# forced alone, where the simulated GPU counts no LRZ draw or clear.
set -euo pipefail
probe=$1 manifest=$2 kgsl=$3
. "$(dirname "$0")/through_loader.sh"
err=$(mktemp)
trap 'rm -f "$err"' EXIT
run() {
  out=$(OMBREL_KGSL_GPU=$1 KO_DEBUG=$3,noubwc OMBREL_KGSL_LOG=1 through_loader "$probe" "$2" 2>"$err") ||
    { echo "GPU $1, $2, $3: ${out:-failed}" >&2; cat "$err" >&2; exit 1; }
  [ "$out" = ok ] || { echo "GPU $1, $2, $3: $out" >&2; cat "$err" >&2; exit 1; }
  case $3 in
    sysmem) want='^bin draws: 0 run, 0 skipped$' ;;
    gmem,forcebin | gmem,forcebin,nolrz)
      case $2 in *tessellation) want='^bin draws: 0 run' ;; *) want='^bin draws: [1-9][0-9]* run' ;; esac ;;
    *) want='^bin draws: ' ;;
  esac
  grep -q "$want" "$err" || { echo "GPU $1, $2, $3: wanted \"$want\"" >&2; cat "$err" >&2; exit 1; }
  case $3 in
    *,nolrz)
      grep -q '^lrz draws: 0 tested, 0 written, 0 samples culled$' "$err" && grep -q '^lrz clears: 0$' "$err" ||
        { echo "GPU $1, $2, $3: LRZ used" >&2; cat "$err" >&2; exit 1; } ;;
  esac
}
for gpu in 630 740 830; do
  for scene in viewports viewports-geometry viewports-tessellation layers layers-geometry layers-tessellation \
               slices load-layers clip-geometry clip-tessellation sprite-geometry multiview multiview-replay multiview-pass \
               multiview-pass-replay; do
    for mode in sysmem gmem gmem,forcebin gmem,forcebin,nolrz; do run $gpu $scene $mode; done
  done
  # Multiview with a geometry stage and with per-view viewports where the
  # device offers them.
  if [ $gpu != 630 ]; then
    for scene in multiview-geometry multiview-viewports; do
      for mode in sysmem gmem gmem,forcebin gmem,forcebin,nolrz; do run $gpu $scene $mode; done
    done
  fi
done
