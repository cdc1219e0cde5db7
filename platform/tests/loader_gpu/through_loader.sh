# What the loader probes' scripts share, sourced with $manifest and $kgsl
# set: through_loader CMD... runs CMD with the Khronos loader on the
# driver's manifest alone and the simulated KGSL preloaded.
through_loader() {
  VK_DRIVER_FILES="$manifest" VK_ICD_FILENAMES="$manifest" VK_LOADER_LAYERS_DISABLE='~all~' \
    LD_PRELOAD="${OMBREL_SANITIZER_PRELOAD:+$OMBREL_SANITIZER_PRELOAD:}$kgsl" "$@"
}
