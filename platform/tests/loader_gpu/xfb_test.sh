#!/usr/bin/env bash
# Transform feedback through the Khronos loader on a simulated GPU of each
# generation, in every render mode the driver's options force: direct
# rendering, tiled with one bin and with the bins forced, with nobin (which
# transform feedback overrides: its pass always bins) and, on A7XX and
# later, with the binning pass on the binning thread. The captured bytes,
# the counters and the queries are what the geometry says in each: tiled,
# the binning pass captures and the bins, which draw again, do not.
set -euo pipefail
probe=$1 manifest=$2 kgsl=$3
. "$(dirname "$0")/through_loader.sh"
err=$(mktemp)
trap 'rm -f "$err"' EXIT
run() {
  out=$(OMBREL_KGSL_GPU=$1 KO_DEBUG=$3,noubwc OMBREL_KGSL_LOG=1 through_loader "$probe" "$2" 2>"$err") ||
    { echo "GPU $1, $2, $3: ${out:-failed}" >&2; cat "$err" >&2; exit 1; }
  [ "$out" = ok ] || { echo "GPU $1, $2, $3: $out" >&2; cat "$err" >&2; exit 1; }
}
# want GPU SCENE MODE PATTERN: the simulated GPU's counts match.
want() {
  grep -Eq "$4" "$err" || { echo "GPU $1, $2, $3: wanted \"$4\"" >&2; cat "$err" >&2; exit 1; }
}
for gpu in 630 740 830; do
  for scene in vertex geometry pause overflow redraw streams raster-stream; do
    run $gpu $scene sysmem
    want $gpu $scene sysmem '^bin draws: 0 run, 0 skipped$'
    want $gpu $scene sysmem '^tile-memory draws: 0$'
    for mode in gmem gmem,forcebin,nobin gmem,forcebin; do
      run $gpu $scene $mode
      # The bins read the binning pass's visibility streams (a capture with
      # rasterizer discard is visible in none).
      want $gpu $scene $mode '^bin draws: ([1-9][0-9]* run|[0-9]+ run, [1-9])'
      want $gpu $scene $mode '^tile-memory draws: [1-9]'
    done
    if [ $gpu != 630 ]; then
      run $gpu $scene gmem,forcebin,forcecb
      # A primitives-generated query keeps the binning pass on the rendering
      # thread; the stream-1 scene has none.
      case $scene in
        raster-stream) want $gpu $scene forcecb '^concurrent binning passes: 1$' ;;
        geometry) want $gpu $scene forcecb '^concurrent binning passes: 0$' ;;
      esac
    fi
  done
done
