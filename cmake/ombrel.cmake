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
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${target})
  set_property(GLOBAL APPEND PROPERTY OMBREL_TEST_TARGETS ${target})
endfunction()
