// A vertex shader holding every instruction kind, most deref kinds and
// variables with initializers, interface types and state slots; with
// `debug` every instruction carries a debug record. Free with ralloc_free.
#pragma once

#include "compiler/pyr/pyr.h"

pyr_shader *pyr_make_fixture_shader(bool debug);
