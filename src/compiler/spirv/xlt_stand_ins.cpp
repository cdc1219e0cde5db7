// STAND-INS for handlers of the front end and IR passes not built yet.
// Passes whose skipping keeps the shader valid do nothing; every other
// handler fails the translation with "not built: <name>".
#include "compiler/spirv/xlt_private.h"

#define NOT_BUILT(b, name) xlt_fail(b, "not built: %s", name)

#define BODY_NOT_BUILT(fn)                                                     \
  bool fn(xlt_builder *b, SpvOp, const uint32_t *, unsigned) { NOT_BUILT(b, #fn); }

#define EXT_NOT_BUILT(fn)                                                      \
  bool fn(xlt_builder *b, uint32_t, const uint32_t *, unsigned) { NOT_BUILT(b, #fn); }

