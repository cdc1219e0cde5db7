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
#   with CTest test by test.

set(OMBREL_SRC_DIR "${CMAKE_SOURCE_DIR}/src")
set(OMBREL_GEN_DIR "${CMAKE_BINARY_DIR}/gen")
set(OMBREL_PLATFORM_INCLUDE "${CMAKE_SOURCE_DIR}/platform/include")

function(ombrel_add_area target)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  if(NOT _src)
    set(_src "${OMBREL_SRC_DIR}/empty.cpp")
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
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  set_property(GLOBAL APPEND PROPERTY OMBREL_TEST_TARGETS ${target})
endfunction()

# ombrel_add_fuzz_test(<test> <target> SOURCES <files>... LIBS <targets>...
#                      [DEPENDS <targets>...] SEEDS <shell> [SEED_ARGS <args>...])
#   A libFuzzer target, run for a few seconds as a CTest test. SOURCES (the
#   harness and the reader under test) are built with clang's coverage
#   instrumentation and linked with LIBS as built here. The test starts from
#   an empty "corpus" folder that the SEEDS shell fragment fills; it sees the
#   SEED_ARGS as $2, $3, ... ($1 is the fuzzer).
function(ombrel_add_fuzz_test test target)
  if(NOT OMBREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "SEEDS" "SOURCES;LIBS;DEPENDS;SEED_ARGS" ${ARGN})
  find_program(OMBREL_CLANGXX NAMES clang++-14 clang++)
  if(NOT OMBREL_CLANGXX)
    return()
  endif()
  execute_process(COMMAND "${OMBREL_CLANGXX}" -print-resource-dir
                  OUTPUT_VARIABLE _clang_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(_fuzzer_rt "${_clang_rt}/lib/linux/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a")
  if(NOT EXISTS "${_fuzzer_rt}")
    return()
  endif()
  set(_fz "${CMAKE_CURRENT_BINARY_DIR}/fuzz")
  get_target_property(_khr_inc ombrel_khronos INTERFACE_INCLUDE_DIRECTORIES)
  set(_objs)
  foreach(_src ${A_SOURCES})
    if(NOT IS_ABSOLUTE "${_src}")
      set(_src "${CMAKE_CURRENT_SOURCE_DIR}/${_src}")
    endif()
    get_filename_component(_name "${_src}" NAME_WE)
    set(_obj "${_fz}/${_name}.o")
    add_custom_command(
      OUTPUT "${_obj}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${_fz}"
      COMMAND "${OMBREL_CLANGXX}" -std=c++20 -g -O1 -ffp-contract=off -fsanitize=fuzzer-no-link
              -I "${CMAKE_SOURCE_DIR}/src" -I "${OMBREL_GEN_DIR}" -isystem "${_khr_inc}"
              -c "${_src}" -o "${_obj}"
      DEPENDS "${_src}" ${A_LIBS} ${A_DEPENDS}
      IMPLICIT_DEPENDS CXX "${_src}"
      COMMENT "Building ${_name} for the fuzz target")
    list(APPEND _objs "${_obj}")
  endforeach()
  set_source_files_properties(${_objs} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  add_executable(${target} ${_objs})
  target_link_libraries(${target} PRIVATE ${A_LIBS} "${_fuzzer_rt}" ${CMAKE_DL_LIBS})
  add_test(NAME ${test}
           COMMAND bash -c "rm -rf corpus && mkdir corpus && ${A_SEEDS} && \"$1\" -max_total_time=5 -rss_limit_mb=2048 -print_final_stats=1 corpus"
                   fuzz "$<TARGET_FILE:${target}>" ${A_SEED_ARGS}
           WORKING_DIRECTORY "${_fz}")
endfunction()
