#!/usr/bin/env bash
# vulkaninfo through the Khronos loader and the bridge: the instance must be
# created and the run must end by itself, not by a signal. With no GPU the
# loader ends the run at vkEnumeratePhysicalDevices with an error; with one,
# vulkaninfo finishes with status 0.
# Usage: vulkaninfo_test.sh <vulkaninfo> <manifest>
set -u
# Under a sanitizer its runtime is preloaded first.
out=$(LD_PRELOAD="${OMBREL_SANITIZER_PRELOAD:-}" VK_DRIVER_FILES="$2" VK_ICD_FILENAMES="$2" "$1" 2>&1)
status=$?
printf '%s\n' "$out"
if [ $status -ge 128 ]; then echo "vulkaninfo died with signal $((status - 128))"; exit 1; fi
if grep -q "vkCreateInstance failed" <<<"$out"; then echo "no instance was created"; exit 1; fi
if [ $status -eq 0 ]; then exit 0; fi
if grep -q "vkEnumeratePhysicalDevices failed with ERROR_INITIALIZATION_FAILED" <<<"$out" &&
   grep -q "Failed to detect any valid GPUs" <<<"$out"; then
  echo "ended at the empty device list, as expected without a GPU"
  exit 0
fi
echo "vulkaninfo failed with status $status"
exit 1
