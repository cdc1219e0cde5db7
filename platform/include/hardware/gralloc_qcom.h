// The Qualcomm gralloc's perform operations (module perform for gralloc0,
// function GRALLOC1_FUNCTION_PERFORM of the gralloc1 device).
#pragma once

#define GRALLOC1_FUNCTION_PERFORM 4096

#define GRALLOC_MODULE_PERFORM_GET_STRIDE 2         // (int width, int format, int *stride)
#define GRALLOC_MODULE_PERFORM_GET_YCBCR 7          // (handle, android_ycbcr *)
#define GRALLOC_MODULE_PERFORM_GET_UBWC_FLAG 9      // (handle, int *compressed)
