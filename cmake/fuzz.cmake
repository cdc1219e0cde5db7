# libFuzzer targets over readers of outside data.
#
# ombrel_add_fuzz_target(<test name> <target> SOURCES <files>... LIBS <targets>...
#                        SEEDS <seed program target> [SECONDS <n>])
#   The SOURCES (the harness and the reader under test) are compiled by clang
#   with coverage, AddressSanitizer and UndefinedBehaviorSanitizer; the rest
#   comes from LIBS as built here, and clang links the whole. The test writes
#   the seed corpus with the SEEDS program and fuzzes from it for SECONDS
#   (default 5); any sanitizer report or crash fails it. Tests carry the
#   label "fuzz" (ctest -L fuzz).

find_program(OMBREL_CLANGXX NAMES clang++-14 clang++)
set(OMBREL_FUZZ_SANITIZERS "address,undefined")

function(ombrel_add_fuzz_target test target)
  # A tree built with the compiler's own sanitizers cannot take clang's
  # runtimes beside them; the plain tree's fuzz targets carry both.
  if(NOT OMBREL_TESTS OR NOT OMBREL_CLANGXX OR OMBREL_SANITIZE)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 5)
  endif()
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}.d")
  set(_objs)
  foreach(_src ${F_SOURCES})
    get_filename_component(_name "${_src}" NAME_WE)
    set(_obj "${_dir}/${_name}.o")
    add_custom_command(
      OUTPUT "${_obj}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${_dir}"
      COMMAND "${OMBREL_CLANGXX}" -std=c++20 -g -O1 -ffp-contract=off -fno-omit-frame-pointer
              -fsanitize=fuzzer-no-link,${OMBREL_FUZZ_SANITIZERS} -fno-sanitize-recover=all
              -I "${OMBREL_SRC_DIR}" -I "${OMBREL_GEN_DIR}" -I "${OMBREL_PLATFORM_INCLUDE}"
              -c "${CMAKE_CURRENT_SOURCE_DIR}/${_src}" -o "${_obj}"
      DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${_src}" ${F_LIBS}
      IMPLICIT_DEPENDS CXX "${CMAKE_CURRENT_SOURCE_DIR}/${_src}"
      COMMENT "Building ${_name} for ${target}")
    list(APPEND _objs "${_obj}")
  endforeach()
  set_source_files_properties(${_objs} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  add_executable(${target} ${_objs})
  target_link_libraries(${target} PRIVATE ${F_LIBS} ${CMAKE_DL_LIBS})
  # clang links, so that its fuzzer and sanitizer runtimes come with it.
  set_target_properties(${target} PROPERTIES RULE_LAUNCH_LINK
    "${CMAKE_SOURCE_DIR}/cmake/link-with ${OMBREL_CLANGXX} -fsanitize=fuzzer,${OMBREL_FUZZ_SANITIZERS} --")
  add_test(NAME ${test}
           COMMAND bash -c "rm -rf corpus && mkdir corpus && \"$1\" corpus && \"$2\" -max_total_time=$3 -rss_limit_mb=2048 -print_final_stats=1 corpus"
                   fuzz "$<TARGET_FILE:${F_SEEDS}>" "$<TARGET_FILE:${target}>" ${F_SECONDS}
           WORKING_DIRECTORY "${_dir}")
  set_tests_properties(${test} PROPERTIES LABELS fuzz)
endfunction()
