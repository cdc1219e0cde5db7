# Cross build for 64-bit Arm Linux with Debian's cross compiler and the
# arm64 (multiarch) development packages that `scripts/bootstrap arm64`
# installs. Programs of the build run under qemu-aarch64: CTest starts every
# test through it, and tests that start a program of this build read the
# emulator from OMBREL_TEST_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)

# Multiarch libraries live under / like the host's; packages that cannot be
# installed beside their host build are unpacked into .deps/arm64.
get_filename_component(_ombrel_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH / "${_ombrel_root}/.deps/arm64")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(OMBREL_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${OMBREL_QEMU_AARCH64}")
