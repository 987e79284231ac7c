# Shared part of the macOS cross toolchain files (macos-<arch>.cmake), which
# set, before including it:
#   CMAKE_SYSTEM_PROCESSOR   the target's processor, as a Mac names it
#   CMPCPY_ZIG_TARGET        the target as Zig names it
# Zig 0.11 compiles and links: its zig cc and zig c++ carry the macOS SDK's
# headers and libSystem's stubs.  It is run through the small scripts in
# zig/, which take it from ZIG, else from the PATH, both when configuring
# and when building (zig/c++ is a link to zig/cc, which runs zig c++ under
# that name).  The programs link against the macOS SDK; nothing here
# runs them.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/c++)
set(CMAKE_C_COMPILER_TARGET ${CMPCPY_ZIG_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${CMPCPY_ZIG_TARGET})
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig/ar)
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig/ranlib)
# No SDK folder: Zig brings its own.
set(CMAKE_OSX_SYSROOT "")
# It changes the names by which programs find shared libraries, of which
# the build makes none: it would fail, not go unnoticed.
set(CMAKE_INSTALL_NAME_TOOL /bin/false)
# Programs come from the build machine, everything else from the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
