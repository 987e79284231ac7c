# Runs the tool on short pairs under valgrind's memcheck, which fails a run
# whose result hangs on bytes nothing wrote: a block compared past a short
# read that was not zeroed before it, which no output shows where the stack
# happens to hold zeros.  Label "memcheck"; each case is one run in a fresh
# folder (see memcheck-run.cmake).  Needs valgrind and a build without the
# sanitizers, whose run-time library does not run under it.
if(CMPCPY_SANITIZE OR CMPCPY_DOS)
  return()
endif()
if(CMPCPY_LIBC STREQUAL "glibc, static")
  # Its start-up hands the kernel bytes memcheck takes for unwritten, and
  # without the dynamic loader no suppression reaches them.
  message(STATUS "Static glibc: the memcheck tests are off (they run on musl or dynamic glibc)")
  return()
endif()
find_program(CMPCPY_VALGRIND valgrind)
if(NOT CMPCPY_VALGRIND)
  message(STATUS "valgrind not found: the memcheck tests are off (install valgrind as root to run them)")
  return()
endif()
# name, source bytes, destination: "equal", "none", or the offset of the
# one byte in which it differs; then the report the run must give.
set(memcheckcases
  "EqualShort|3|equal|"
  "DifferingShort|3|2|updated"
  "CreatedShort|3|none|created"
  "EqualShortSecondBlock|600|equal|"
  "DifferingShortSecondBlock|600|550|updated")
foreach(case IN LISTS memcheckcases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 size)
  list(GET case 2 dest)
  list(GET case 3 report)
  add_test(NAME Memcheck.${name}
    COMMAND ${CMAKE_COMMAND} -DVALGRIND=${CMPCPY_VALGRIND} -DPROGRAM=$<TARGET_FILE:cmpcpy>
      -DWORK=${CMAKE_BINARY_DIR}/memcheck/${name} -DSIZE=${size} -DDEST=${dest}
      -DREPORT=${report} -P ${CMAKE_CURRENT_LIST_DIR}/memcheck-run.cmake)
  set_tests_properties(Memcheck.${name} PROPERTIES LABELS memcheck TIMEOUT 120)
endforeach()
