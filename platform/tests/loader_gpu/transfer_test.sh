#!/usr/bin/env bash
# Buffer copies, updates and fills through the Khronos loader on a simulated
# GPU of each generation land exactly the bytes they must.
set -euo pipefail
probe=$1 manifest=$2 kgsl=$3
. "$(dirname "$0")/through_loader.sh"
for gpu in 630 740 830; do
  out=$(OMBREL_KGSL_GPU=$gpu through_loader "$probe")
  [ "$out" = ok ] || { echo "GPU $gpu: $out" >&2; exit 1; }
done
