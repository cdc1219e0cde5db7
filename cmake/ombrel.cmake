# Helpers for the areas of the source tree.
#
# ombrel_add_area(<target> [DEPS <targets>...])
#   A static library from the C and C++ files of the calling folder (not its
#   sub-folders). Every area includes from src/ and from the matching folder of
#   generated files, so headers are named "util/ralloc.h", "compiler/pyr/pyr.h".
#   Targets defined later can add generated sources with target_sources().
#
# ombrel_add_tests(<target> [LIBS <targets>...] [SOURCES <files>...])
#   One GoogleTest binary from tests/*.cpp of the calling folder, registered
#   with CTest test by test and labelled with <target> (ctest -L <target>).

set(OMBREL_SRC_DIR "${CMAKE_SOURCE_DIR}/src")
set(OMBREL_GEN_DIR "${CMAKE_BINARY_DIR}/gen")
set(OMBREL_PLATFORM_INCLUDE "${CMAKE_SOURCE_DIR}/platform/include")

function(ombrel_add_area target)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  if(NOT _src)
    message(FATAL_ERROR "${target}: no C or C++ files in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_library(${target} STATIC ${_src})
  target_include_directories(${target} PUBLIC "${OMBREL_SRC_DIR}" "${OMBREL_GEN_DIR}" "${OMBREL_PLATFORM_INCLUDE}")
  target_link_libraries(${target} PUBLIC ${A_DEPS} ombrel_khronos Threads::Threads)
  # The runtime and the driver call each other; static cycles are resolved by
  # repeating the libraries on the link line.
  set_target_properties(${target} PROPERTIES LINK_INTERFACE_MULTIPLICITY 3)
  set_property(GLOBAL APPEND PROPERTY OMBREL_AREAS ${target})
endfunction()

function(ombrel_add_tests target)
  if(NOT OMBREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "LIBS;SOURCES" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.c")
  list(APPEND _src ${A_SOURCES})
  if(NOT _src)
    return()
  endif()
  add_executable(${target} ${_src})
  target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  target_compile_definitions(${target} PRIVATE
    OMBREL_CORPUS_DIR="${OMBREL_CORPUS_DIR}"
    OMBREL_BUILD_DIR="${CMAKE_BINARY_DIR}"
    OMBREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OMBREL_DRIVER_PATH="$<TARGET_FILE:vulkan_ombrel>")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${target})
  set_property(GLOBAL APPEND PROPERTY OMBREL_TEST_TARGETS ${target})
endfunction()

# A libFuzzer program <target> from SOURCES, built by clang with coverage
# instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer (every
# report fatal; in <binary dir>/fuzz) with FLAGS added to their compile line,
# and linked by clang with LIBS as built here (the instrumented objects take
# the place of the library's own); DEPENDS are targets the objects wait for.
# Nothing is defined without clang and its fuzzer runtime, nor in a tree
# built with the compiler's own sanitizers, whose runtimes cannot sit beside
# clang's: callers test if(TARGET <target>).
function(ombrel_add_fuzzer target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;DEPENDS;FLAGS" ${ARGN})
  find_program(OMBREL_CLANGXX NAMES clang++-14 clang++)
  if(NOT OMBREL_CLANGXX OR OMBREL_SANITIZE)
    return()
  endif()
  execute_process(COMMAND "${OMBREL_CLANGXX}" -print-resource-dir
                  OUTPUT_VARIABLE _clang_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(_fuzzer_rt "${_clang_rt}/lib/linux/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a")
  if(NOT EXISTS "${_fuzzer_rt}")
    return()
  endif()
  set(_fz "${CMAKE_CURRENT_BINARY_DIR}/fuzz")
  set(_objs)
  foreach(_src ${A_SOURCES})
    get_filename_component(_name "${_src}" NAME_WE)
    get_filename_component(_abs "${_src}" ABSOLUTE)
    set(_obj "${_fz}/${_name}.o")
    add_custom_command(
      OUTPUT "${_obj}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${_fz}"
      COMMAND "${OMBREL_CLANGXX}" -std=c++20 -g -O1 -ffp-contract=off -fno-omit-frame-pointer
              -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
              -I "${CMAKE_SOURCE_DIR}/src" -I "${OMBREL_GEN_DIR}" -I "${OMBREL_PLATFORM_INCLUDE}" ${A_FLAGS}
              -c "${_abs}" -o "${_obj}"
      DEPENDS "${_abs}" ${A_DEPENDS}
      IMPLICIT_DEPENDS CXX "${_abs}"
      COMMENT "Building ${_name} for the fuzz target ${target}")
    list(APPEND _objs "${_obj}")
  endforeach()
  set_source_files_properties(${_objs} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  add_executable(${target} ${_objs})
  # clang links, so that its fuzzer and sanitizer runtimes come with it.
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX RULE_LAUNCH_LINK
    "${CMAKE_SOURCE_DIR}/cmake/link-with ${OMBREL_CLANGXX} -fsanitize=fuzzer,address,undefined --")
  target_link_libraries(${target} PRIVATE ${A_LIBS} ${CMAKE_DL_LIBS})
endfunction()

# The fuzzer of HARNESS and the SOURCES it reads (as above) run for a few
# seconds as the test NAME; the SEEDS program, when given, fills the
# starting corpus.
function(ombrel_add_fuzz_test name)
  if(NOT OMBREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "HARNESS;SEEDS;SEED_DIR" "SOURCES;LIBS;FLAGS;SEED_LIBS;DEPENDS" ${ARGN})
  get_filename_component(_reader "${A_HARNESS}" NAME_WE)
  ombrel_add_fuzzer(${_reader} SOURCES ${A_HARNESS} ${A_SOURCES} LIBS ${A_LIBS} FLAGS ${A_FLAGS}
                    DEPENDS ${A_LIBS} ${A_DEPENDS})
  if(NOT TARGET ${_reader})
    return()
  endif()
  # One corpus folder per fuzzer: fuzz tests of one folder run in parallel.
  set(_corpus "corpus-${_reader}")
  set(_seed_cmd "true")
  set(_seed_arg "")
  if(A_SEEDS)
    get_filename_component(_seeds "${A_SEEDS}" NAME_WE)
    add_executable(${_seeds} ${A_SEEDS})
    target_link_libraries(${_seeds} PRIVATE ${A_SEED_LIBS})
    set(_seed_cmd "\"$1\" ${_corpus}")
    set(_seed_arg "$<TARGET_FILE:${_seeds}>")
  elseif(A_SEED_DIR)
    # Files of a folder the build makes, when it made it.
    set(_seed_cmd "( [ ! -d \"$1\" ] || cp \"$1\"/* ${_corpus}/ )")
    set(_seed_arg "${A_SEED_DIR}")
  endif()
  add_test(NAME ${name}
           COMMAND bash -c "rm -rf ${_corpus} && mkdir ${_corpus} && ${_seed_cmd} && \"$2\" -max_total_time=5 -rss_limit_mb=2048 -print_final_stats=1 ${_corpus}"
                   fuzz "${_seed_arg}" "$<TARGET_FILE:${_reader}>"
           WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/fuzz")
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()
