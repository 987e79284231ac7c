# Cross-build for macOS on x86-64 (Intel Macs) with Zig 0.11 (see macos.cmake):
#   cmake -S . -B build-macos-x86_64 -DCMAKE_TOOLCHAIN_FILE=cmake/macos-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMPCPY_ZIG_TARGET x86_64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/macos.cmake)
