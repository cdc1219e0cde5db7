// The binary form of whole IR shaders, for pipeline caches and cache keys.
// Equal shaders give equal bytes; no pointer reaches the stream. A stream is
// read back only by the build that wrote it, but the reader treats it as
// untrusted: on any inconsistency it stops and sets the reader's overrun flag.
#pragma once

#include "compiler/pyr/pyr.h"
#include "util/blob.h"

// Appends the shader. With `strip`, names, labels and debug information are
// left out. Failure (out of memory, or a shader the format cannot express)
// sets blob->out_of_memory.
void pyr_serialize(blob *blob, const pyr_shader *shader, bool strip);

// A new shader under mem_ctx. When blob->overrun is set afterwards the data
// was invalid: free the result (it may be null) and discard it.
pyr_shader *pyr_deserialize(void *mem_ctx, const pyr_compiler_options *options, blob_reader *blob);

// Type steps, exposed for the tests.
void encode_type_to_blob(blob *blob, const glsl_type *type);
const glsl_type *decode_type_from_blob(blob_reader *blob);
