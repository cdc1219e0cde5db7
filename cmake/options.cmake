# Compiler options shared by every target.
# Constant folding must give the same bits on x86-64 and AArch64: nothing may
# contract a multiply and an add, and no fast-math.
add_compile_options(
  -ffp-contract=off -fno-fast-math -ffunction-sections -fdata-sections
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-class-memaccess>
)
# Unity builds: each library compiles in batches of its files
# (ombrel_unity). OFF compiles every file alone, as a developer may want
# for one file.
option(OMBREL_UNITY "Compile the libraries in batches of their files" ON)
set(OMBREL_UNITY_BATCH 8 CACHE STRING "Files per unity batch")
# A program that needs one function of a batch pulls the whole batch out of
# its archive; the sections it does not use go again, with their references
# to libraries the program does not link.
if(OMBREL_UNITY)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -Wl,--gc-sections")
endif()
# Debug information: "full" (-g, the default) or "lines" (-g1, line tables
# only: what a backtrace or a sanitizer report reads, for about a quarter
# less compile time of the libraries; CI builds so).
set(OMBREL_DEBUG_INFO "full" CACHE STRING "Debug information of RelWithDebInfo and Debug builds: full or lines")
if(OMBREL_DEBUG_INFO STREQUAL "lines")
  add_compile_options($<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
elseif(NOT OMBREL_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "OMBREL_DEBUG_INFO must be full or lines, not ${OMBREL_DEBUG_INFO}")
endif()
# CI builds with warnings as errors, so that none comes back.
option(OMBREL_WERROR "Treat compiler warnings as errors" OFF)
if(OMBREL_WERROR)
  add_compile_options(-Werror)
endif()
# An address-sanitizer build also checks undefined behaviour; every report
# stops the program so that no test passes over one.
set(OMBREL_SANITIZERS "${OMBREL_SANITIZE}")
if(OMBREL_SANITIZE STREQUAL "address")
  set(OMBREL_SANITIZERS "address,undefined")
endif()
if(OMBREL_SANITIZE)
  add_compile_options(-fsanitize=${OMBREL_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${OMBREL_SANITIZERS} -fno-sanitize-recover=all)
endif()
# Programs not built here (the shell, vulkaninfo) load the instrumented
# libraries only with the sanitizer's runtime preloaded ahead of them; tests
# that preload a library put this first.
set(OMBREL_SANITIZER_PRELOAD "")
if(OMBREL_SANITIZE MATCHES "address|thread")
  string(REGEX MATCH "address|thread" _san "${OMBREL_SANITIZE}")
  set(_runtime "libasan.so")
  if(_san STREQUAL "thread")
    set(_runtime "libtsan.so")
  endif()
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${_runtime}
                  OUTPUT_VARIABLE OMBREL_SANITIZER_PRELOAD OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
