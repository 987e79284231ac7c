# Cross-build for Linux on riscv64 with Debian's g++-riscv64-linux-gnu, linked
# statically against glibc:
#   cmake -S . -B build-riscv64 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-riscv64.cmake
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMPCPY_CROSS_TRIPLET riscv64-linux-gnu)
set(CMPCPY_DEBIAN_ARCH riscv64)
# Debian 12 ships no musl-dev for riscv64, which is not one of its release
# architectures: static glibc.
set(CMPCPY_MUSL_TRIPLET "")
set(CMPCPY_EXPECTED_LIBC glibc)
# The emulator that runs its programs on another machine (qemu-user).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
