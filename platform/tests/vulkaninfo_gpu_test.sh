#!/usr/bin/env bash
# vulkaninfo through the Khronos loader and the bridge, with the simulated
# KGSL device preloaded: it must list the GPU under its name and exit 0.
# Usage: vulkaninfo_gpu_test.sh <vulkaninfo> <manifest> <libombrel_kgsl.so> <gpu> <name> [vulkaninfo arguments]
set -u
vulkaninfo=$1 manifest=$2 sim=$3 gpu=$4 name=$5
shift 5
# Under a sanitizer its runtime is preloaded first.
out=$(LD_PRELOAD="${OMBREL_SANITIZER_PRELOAD:+$OMBREL_SANITIZER_PRELOAD:}$sim" OMBREL_KGSL_GPU="$gpu" VK_DRIVER_FILES="$manifest" VK_ICD_FILENAMES="$manifest" \
  "$vulkaninfo" "$@" 2>&1)
status=$?
printf '%s\n' "$out"
if [ $status -ne 0 ]; then echo "vulkaninfo failed with status $status"; exit 1; fi
if ! grep -E '^[[:space:]]*deviceName[[:space:]]*=' <<<"$out" | grep -qF "= $name ("; then
  echo "the device \"$name\" was not listed"
  exit 1
fi
