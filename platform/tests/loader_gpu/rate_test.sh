#!/usr/bin/env bash
# The fragment shading rate through the Khronos loader on a simulated GPU of
# each generation that has it: every scene (the pipeline's rate, the
# primitives' from the vertex or the geometry stage, an attachment's, each
# combiner op, triangles, lines and points, 1 and 4 samples) gives the
# image of its CPU reference in direct rendering, tiled with one bin and
# tiled with the bins forced; the 810 gives the shader's rate input and
# takes the primitive's rate in another order than the others. The simulator's test hook that shades every pixel of a coarse
# fragment area on its own (a rate ignored) changes the image, which shows
# that the coarse scenes really shade by areas. A fourth argument names the
# GPUs to run on.
set -euo pipefail
probe=$1 manifest=$2 kgsl=$3 gpus=${4:-740 810 830}
. "$(dirname "$0")/through_loader.sh"
err=$(mktemp)
trap 'rm -f "$err"' EXIT
for gpu in $gpus; do
  for scene in 1x1 2x2 4x2 2x4 dynamic depth clear input primitive primitive_input geometry ops0 ops1 absent0 \
    absent1 samples4 attachment attachment_tiled attachment_input attachment_clear both points points_coord lines; do
    for mode in sysmem gmem gmem,forcebin; do
      out=$(OMBREL_KGSL_GPU=$gpu KO_DEBUG=$mode,noubwc through_loader "$probe" $scene 2>"$err") ||
        { echo "GPU $gpu, $scene, $mode: ${out:-failed}" >&2; cat "$err" >&2; exit 1; }
      [ "$out" = ok ] || { echo "GPU $gpu, $scene, $mode: $out" >&2; cat "$err" >&2; exit 1; }
    done
  done
  for scene in 2x2 4x2 dynamic depth input primitive geometry ops0 ops1 samples4 attachment attachment_tiled both \
    points lines; do
    for mode in sysmem gmem,forcebin; do
      if out=$(OMBREL_KGSL_RATE_BREAK=1 OMBREL_KGSL_GPU=$gpu KO_DEBUG=$mode,noubwc through_loader "$probe" $scene 2>"$err"); then
        echo "GPU $gpu, $scene, $mode: the rate ignored left the right image" >&2; exit 1
      fi
      grep -q "channels differ" "$err" ||
        { echo "GPU $gpu, $scene, $mode: the rate ignored did not just change the image" >&2; cat "$err" >&2; exit 1; }
    done
  done
done
