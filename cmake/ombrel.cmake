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
#   With OMBREL_TEST_SUBSET (a file of lines "<target> <file>...", "*" for
#   every file, "#" comments; "exclude" lines are for the script that runs
#   it) only the targets it names are made, from the files of tests/ it
#   lists. The files compile in unity batches as the libraries' do: each
#   test file keeps its body in a namespace named after the file, so that
#   the fixtures and helpers of files batched together stay apart (and
#   undefines the macros it defines).

# ombrel_unity(<target>)
#   With OMBREL_UNITY (the default) the target's C and C++ files compile in
#   batches of OMBREL_UNITY_BATCH, each batch one translation unit: most of a
#   file's compile time is parsing the same headers, which a batch parses
#   once. Generated files, large tables mostly, and files with options of
#   their own compile alone. -DOMBREL_UNITY=OFF compiles every file alone.

set(OMBREL_SRC_DIR "${CMAKE_SOURCE_DIR}/src")
set(OMBREL_GEN_DIR "${CMAKE_BINARY_DIR}/gen")
set(OMBREL_PLATFORM_INCLUDE "${CMAKE_SOURCE_DIR}/platform/include")

function(ombrel_unity target)
  if(NOT OMBREL_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${OMBREL_UNITY_BATCH})
  set_property(GLOBAL APPEND PROPERTY OMBREL_UNITY_TARGETS ${target})
endfunction()

# ombrel_unity() for a test program. GCC warns of a class whose base or
# member is file-local (a test of a fixture in an anonymous namespace) in
# every file but the one it compiles, as if that file were a header several
# files include; a test file in a batch is included once.
function(ombrel_unity_tests target)
  ombrel_unity(${target})
  if(OMBREL_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Called once every target is defined (sources are added after the targets
# are made): generated sources leave the batches.
function(ombrel_unity_finish)
  get_property(_targets GLOBAL PROPERTY OMBREL_UNITY_TARGETS)
  foreach(_t ${_targets})
    get_target_property(_srcs ${_t} SOURCES)
    set(_gen)
    foreach(_s ${_srcs})
      if(_s MATCHES "^${CMAKE_BINARY_DIR}/")
        list(APPEND _gen "${_s}")
      endif()
    endforeach()
    if(_gen)
      set_source_files_properties(${_gen} TARGET_DIRECTORY ${_t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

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
  ombrel_unity(${target})
  set_property(GLOBAL APPEND PROPERTY OMBREL_AREAS ${target})
endfunction()

# The files OMBREL_TEST_SUBSET lists for <target> into <out> ("*" for all,
# empty when it does not name the target).
function(ombrel_test_subset target out)
  file(STRINGS "${OMBREL_TEST_SUBSET}" _lines)
  set(_files)
  foreach(_line ${_lines})
    string(REGEX REPLACE "#.*" "" _line "${_line}")
    string(STRIP "${_line}" _line)
    if(_line STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" _words "${_line}")
    list(POP_FRONT _words _name)
    if(_name STREQUAL target)
      list(APPEND _files ${_words})
    endif()
  endforeach()
  set(${out} "${_files}" PARENT_SCOPE)
endfunction()

# The flags of every test program made by ombrel_add_tests. The test bodies
# themselves, long runs of assertions, gain little from full optimization and
# take most of the build's time with it: -Og halves it, and line tables
# instead of full debug information take a quarter off the rest. The code
# under test keeps its libraries' optimization and debug information.
function(ombrel_test_flags target)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -Og -g1)
  endif()
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
endfunction()

# GoogleTest's headers take a fifth to a third of a test file's compile time:
# every test program includes them through one precompiled header, built once
# by an empty program with their flags (a program, whose objects are built
# -fPIE as theirs are; a library's are -fPIC, which the header would refuse).
# ccache keeps the compiles that use it only when told that the header's
# macros and time stamps may be ignored.
function(ombrel_use_test_pch target)
  set(_launcher)
  if(CCACHE_PROGRAM)
    set(_launcher "env;CCACHE_SLOPPINESS=pch_defines,time_macros;${CCACHE_PROGRAM}")
  endif()
  if(NOT TARGET ombrel_test_pch)
    add_executable(ombrel_test_pch "${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp")
    ombrel_test_flags(ombrel_test_pch)
    target_precompile_headers(ombrel_test_pch PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>")
    set_target_properties(ombrel_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${_launcher}")
  endif()
  target_precompile_headers(${target} REUSE_FROM ombrel_test_pch)
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${_launcher}")
endfunction()

function(ombrel_add_tests target)
  if(NOT OMBREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "LIBS;SOURCES" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.c")
  if(OMBREL_TEST_SUBSET)
    ombrel_test_subset(${target} _keep)
    if(NOT _keep)
      return()
    endif()
    if(NOT _keep STREQUAL "*")
      list(TRANSFORM _keep PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/tests/")
      foreach(_f ${_keep})
        if(NOT EXISTS "${_f}")
          message(FATAL_ERROR "${OMBREL_TEST_SUBSET}: no test file ${_f}")
        endif()
      endforeach()
      set(_src ${_keep})
    endif()
  endif()
  list(APPEND _src ${A_SOURCES})
  if(NOT _src)
    return()
  endif()
  add_executable(${target} ${_src})
  target_link_libraries(${target} PRIVATE ${A_LIBS})
  ombrel_unity_tests(${target})
  ombrel_test_flags(${target})
  ombrel_use_test_pch(${target})
  if(OMBREL_TEST_SUBSET AND ombrel_ko IN_LIST A_LIBS)
    # Without the other tests nothing may pull an implementation out of the
    # driver's archives that dispatch tables reach only through weak
    # references: every object comes along, as in the driver.
    get_property(_areas GLOBAL PROPERTY OMBREL_AREAS)
    set(_whole)
    foreach(_a ${_areas})
      list(APPEND _whole "$<TARGET_FILE:${_a}>")
    endforeach()
    target_link_options(${target} PRIVATE "LINKER:--whole-archive" ${_whole} "LINKER:--no-whole-archive")
  endif()
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  target_compile_definitions(${target} PRIVATE
    OMBREL_CORPUS_DIR="${OMBREL_CORPUS_DIR}"
    OMBREL_BUILD_DIR="${CMAKE_BINARY_DIR}"
    OMBREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OMBREL_DRIVER_PATH="$<TARGET_FILE:vulkan_ombrel>")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${target})
  set_property(GLOBAL APPEND PROPERTY OMBREL_TEST_TARGETS ${target})
endfunction()

# The batch <n> of a fuzz target's sources (the arguments after <out>) as
# one file in <dir> that includes them; its path goes into <out>. It is
# rewritten only when the list changes; the compiler's dependency file names
# the sources it includes.
function(ombrel_fuzz_batch target n dir out)
  set(_unit "${dir}/${target}_unity_${n}.cpp")
  set(_text "/* Sources of ${target}, compiled as one. */\n")
  foreach(_f ${ARGN})
    string(APPEND _text "#include \"${_f}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT "${_unit}" CONTENT "${_text}")
  set(${out} "${_unit}" PARENT_SCOPE)
endfunction()

# A libFuzzer program <target> from SOURCES, built by clang with coverage
# instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer (every
# report fatal; in <binary dir>/fuzz) with FLAGS added to their compile line
# and FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION defined (digests are not
# checked, so that mutants reach the checks behind them),
# and linked by clang with LIBS as built here (the instrumented objects take
# the place of the library's own); DEPENDS are targets the objects wait for.
# The objects go through ccache when the build has it.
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
  # The instrumented objects take the place of the libraries' own: their
  # files stay out of the libraries' unity batches, which a program pulls in
  # whole (defining them twice).
  foreach(_lib ${A_LIBS})
    get_target_property(_imported ${_lib} IMPORTED)
    if(TARGET ${_lib} AND NOT _imported)
      foreach(_src ${A_SOURCES})
        get_filename_component(_abs "${_src}" ABSOLUTE)
        set_source_files_properties("${_abs}" TARGET_DIRECTORY ${_lib} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endforeach()
    endif()
  endforeach()
  set(_fz "${CMAKE_CURRENT_BINARY_DIR}/fuzz")
  set(_werror)
  if(OMBREL_WERROR)
    set(_werror -Werror)
  endif()
  # With OMBREL_UNITY the sources compile in batches as the libraries' do,
  # each batch one file that includes them (every line of them instrumented
  # as before); generated files, large tables, compile alone.
  set(_units)
  set(_batch)
  set(_n 0)
  foreach(_src ${A_SOURCES})
    get_filename_component(_abs "${_src}" ABSOLUTE)
    if(NOT OMBREL_UNITY OR _abs MATCHES "^${CMAKE_BINARY_DIR}/")
      list(APPEND _units "${_abs}")
      continue()
    endif()
    list(APPEND _batch "${_abs}")
    list(LENGTH _batch _len)
    if(_len EQUAL OMBREL_UNITY_BATCH)
      ombrel_fuzz_batch(${target} ${_n} "${_fz}" _unit ${_batch})
      list(APPEND _units "${_unit}")
      math(EXPR _n "${_n} + 1")
      set(_batch)
    endif()
  endforeach()
  if(_batch)
    ombrel_fuzz_batch(${target} ${_n} "${_fz}" _unit ${_batch})
    list(APPEND _units "${_unit}")
  endif()
  set(_objs)
  foreach(_abs ${_units})
    get_filename_component(_name "${_abs}" NAME_WE)
    set(_obj "${_fz}/${_name}.o")
    add_custom_command(
      OUTPUT "${_obj}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${_fz}"
      COMMAND ${CCACHE_PROGRAM} "${OMBREL_CLANGXX}" -std=c++20 -g1 -O1 -ffp-contract=off -fno-omit-frame-pointer
              -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
              -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all ${_werror}
              -I "${CMAKE_SOURCE_DIR}/src" -I "${OMBREL_GEN_DIR}" -I "${OMBREL_PLATFORM_INCLUDE}" ${A_FLAGS}
              -MD -MF "${_obj}.d" -c "${_abs}" -o "${_obj}"
      DEPENDS "${_abs}" ${A_DEPENDS}
      # The headers it includes, as the compiler found them.
      DEPFILE "${_obj}.d"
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
# starting corpus. NAME.Replay runs the target once over each seed and each
# input of tests/fuzz/regressions/<harness name>/ beside the harness, where
# every input that ever made the target fail is kept.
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
  # Each test runs in a folder of its own, its inputs in "corpus" there:
  # the seed writers and the harnesses keep the cache's files in the working
  # folder, and a target's fuzz and replay tests run in parallel.
  set(_seed_cmd "true")
  set(_seed_arg "")
  if(A_SEEDS)
    get_filename_component(_seeds "${A_SEEDS}" NAME_WE)
    add_executable(${_seeds} ${A_SEEDS})
    target_link_libraries(${_seeds} PRIVATE ${A_SEED_LIBS})
    set(_seed_cmd "\"$1\" corpus")
    set(_seed_arg "$<TARGET_FILE:${_seeds}>")
  elseif(A_SEED_DIR)
    # Files of a folder the build makes, when it made it.
    set(_seed_cmd "( [ ! -d \"$1\" ] || cp \"$1\"/* corpus/ )")
    set(_seed_arg "${A_SEED_DIR}")
  endif()
  set(_enter "rm -rf $3 && mkdir -p $3/corpus && cd $3 && ${_seed_cmd}")
  add_test(NAME ${name}
           COMMAND bash -c "${_enter} && \"$2\" -max_total_time=5 -rss_limit_mb=2048 -print_final_stats=1 corpus"
                   fuzz "${_seed_arg}" "$<TARGET_FILE:${_reader}>" "fuzz-${_reader}"
           WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/fuzz")
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
  # Each seed and each kept input once, no mutation: a fixed set of runs.
  get_filename_component(_harness_dir "${A_HARNESS}" DIRECTORY)
  get_filename_component(_regressions "${_harness_dir}/regressions/${_reader}" ABSOLUTE)
  add_test(NAME ${name}.Replay
           COMMAND bash -c "${_enter} && ( [ ! -d \"$4\" ] || cp \"$4\"/* corpus/ ) && \"$2\" -runs=0 -rss_limit_mb=2048 corpus"
                   fuzz "${_seed_arg}" "$<TARGET_FILE:${_reader}>" "replay-${_reader}" "${_regressions}"
           WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/fuzz")
  set_tests_properties(${name}.Replay PROPERTIES LABELS fuzz)
endfunction()
