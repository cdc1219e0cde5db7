#!/usr/bin/env bash
# The HAL loader stand-in with the simulated KGSL device preloaded, as
# scripts/run starts it: it must find HMI, create an instance and list the GPU
# under its name. A cross build passes its emulator, which preloads the
# simulator into the emulated process only.
# Usage: hal_gpu_test.sh <ombrel-hal> <vulkan.ombrel.so> <libombrel_kgsl.so> <gpu> <name> [emulator...]
set -u
hal=$1 driver=$2 sim=$3 gpu=$4 name=$5
shift 5
if [ $# -gt 0 ]; then
  out=$(OMBREL_KGSL_GPU="$gpu" "$@" -E LD_PRELOAD="$sim" "$hal" "$driver" 2>&1)
else
  out=$(OMBREL_KGSL_GPU="$gpu" LD_PRELOAD="${OMBREL_SANITIZER_PRELOAD:+$OMBREL_SANITIZER_PRELOAD:}$sim" "$hal" "$driver" 2>&1)
fi
status=$?
printf '%s\n' "$out"
if [ $status -ne 0 ]; then echo "ombrel-hal failed with status $status"; exit 1; fi
grep -q '^module record HMI at ' <<<"$out" || { echo "no module record HMI"; exit 1; }
if ! grep -qF "  GPU0: $name (" <<<"$out"; then
  echo "the device \"$name\" was not listed"
  exit 1
fi
