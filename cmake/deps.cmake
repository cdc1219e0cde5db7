# Dependencies: installed packages, called, never copied into the tree.
set(OMBREL_DEPS_DIR "${CMAKE_SOURCE_DIR}/.deps" CACHE PATH "Prefix of the pinned Khronos headers (scripts/bootstrap)")

find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

find_path(XXHASH_INCLUDE_DIR xxhash.h REQUIRED)
find_library(XXHASH_LIBRARY xxhash REQUIRED)
add_library(ombrel_xxhash INTERFACE)
target_include_directories(ombrel_xxhash SYSTEM INTERFACE ${XXHASH_INCLUDE_DIR})
target_link_libraries(ombrel_xxhash INTERFACE ${XXHASH_LIBRARY})

# BLAKE3: the official C implementation shipped by librust-blake3-dev, built here.
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs)
list(POP_BACK _blake3_dirs BLAKE3_C_DIR)
if(NOT BLAKE3_C_DIR OR NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found: run scripts/bootstrap (librust-blake3-dev)")
endif()
set(_blake3_src ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c ${BLAKE3_C_DIR}/blake3_portable.c)
set(_blake3_defs)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND _blake3_src
    ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  list(APPEND _blake3_src ${BLAKE3_C_DIR}/blake3_neon.c)
  list(APPEND _blake3_defs BLAKE3_USE_NEON=1)
else()
  list(APPEND _blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(ombrel_blake3 STATIC ${_blake3_src})
target_compile_definitions(ombrel_blake3 PRIVATE ${_blake3_defs})
target_compile_options(ombrel_blake3 PRIVATE -w)
target_include_directories(ombrel_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})

# Pinned Khronos headers and registries (Vulkan 1.4.359 or later, matching SPIR-V).
set(OMBREL_VK_XML "${OMBREL_DEPS_DIR}/usr/share/vulkan/registry/vk.xml")
set(OMBREL_VIDEO_XML "${OMBREL_DEPS_DIR}/usr/share/vulkan/registry/video.xml")
set(OMBREL_SPIRV_GRAMMAR_DIR "${OMBREL_DEPS_DIR}/usr/include/spirv/unified1")
if(NOT EXISTS "${OMBREL_VK_XML}" OR NOT EXISTS "${OMBREL_SPIRV_GRAMMAR_DIR}/spirv.core.grammar.json")
  message(FATAL_ERROR "Pinned Khronos headers missing under ${OMBREL_DEPS_DIR}: run scripts/bootstrap")
endif()
add_library(ombrel_khronos INTERFACE)
target_include_directories(ombrel_khronos SYSTEM BEFORE INTERFACE "${OMBREL_DEPS_DIR}/usr/include")
target_compile_definitions(ombrel_khronos INTERFACE VK_NO_PROTOTYPES VK_USE_PLATFORM_ANDROID_KHR VK_ENABLE_BETA_EXTENSIONS)

# Android log: Debian's build of the platform library.
find_library(ANDROID_LOG_LIBRARY log PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android NO_DEFAULT_PATH REQUIRED)
get_filename_component(ANDROID_LOG_LIBDIR "${ANDROID_LOG_LIBRARY}" DIRECTORY)
add_library(ombrel_android_log INTERFACE)
target_include_directories(ombrel_android_log SYSTEM INTERFACE /usr/include/android)
target_link_libraries(ombrel_android_log INTERFACE ${ANDROID_LOG_LIBRARY})
target_link_options(ombrel_android_log INTERFACE "LINKER:-rpath,${ANDROID_LOG_LIBDIR}")
