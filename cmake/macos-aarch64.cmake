# Cross-build for macOS on arm64 (Apple silicon) with Zig 0.11 (see macos.cmake):
#   cmake -S . -B build-macos-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/macos-aarch64.cmake
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMPCPY_ZIG_TARGET aarch64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/macos.cmake)
