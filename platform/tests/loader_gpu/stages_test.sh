#!/usr/bin/env bash
# Tessellation and geometry stages in direct rendering (forced with the
# driver's sysmem option) through the Khronos loader on a simulated GPU of
# each generation give the images and domain points their geometry says.
set -euo pipefail
probe=$1 manifest=$2 kgsl=$3
. "$(dirname "$0")/through_loader.sh"
err=$(mktemp)
trap 'rm -f "$err"' EXIT
run() {
  out=$(OMBREL_KGSL_GPU=$1 KO_DEBUG=sysmem,noubwc OMBREL_KGSL_LOG=1 through_loader "$probe" "$2" 2>"$err") ||
    { echo "GPU $1, $2: ${out:-failed}" >&2; cat "$err" >&2; exit 1; }
  [ "$out" = ok ] || { echo "GPU $1, $2: $out" >&2; cat "$err" >&2; exit 1; }
}
for gpu in 630 740 830; do
  for scene in sprites split adjacency quad winding triangle patches quad-geometry isolines; do run $gpu $scene; done
done
