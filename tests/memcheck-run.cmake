# One case of the memcheck tests (tests/CMakeLists.txt): in the fresh
# folder WORK, a source "src" of SIZE bytes and a destination "dest" (DEST:
# "equal", "none", or the offset of the byte in which it differs); runs
# "PROGRAM src dest" under VALGRIND and fails unless memcheck reports
# nothing, the status is 0, standard output is the REPORT ("", "created",
# "updated"), standard error is empty and the destination holds the
# source's bytes.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(source "")
string(LENGTH "${source}" length)
while(length LESS SIZE)
  string(APPEND source "abcdefghijklmnopqrstuvwxyz0123456789")
  string(LENGTH "${source}" length)
endwhile()
string(SUBSTRING "${source}" 0 ${SIZE} source)
file(WRITE ${WORK}/src "${source}")
if(DEST STREQUAL "equal")
  file(WRITE ${WORK}/dest "${source}")
elseif(NOT DEST STREQUAL "none")
  string(SUBSTRING "${source}" 0 ${DEST} before)
  math(EXPR after "${DEST} + 1")
  string(SUBSTRING "${source}" ${after} -1 after)
  file(WRITE ${WORK}/dest "${before}#${after}")
endif()

execute_process(COMMAND ${VALGRIND} -q --error-exitcode=99 --log-file=${WORK}.log
    ${PROGRAM} src dest
  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(READ ${WORK}.log memcheck)
set(expected "")
if(REPORT)
  set(expected "File `dest' ${REPORT}\n")
endif()
file(READ ${WORK}/dest dest)
set(broke "")
if(NOT memcheck STREQUAL "")
  string(APPEND broke "memcheck reports:\n${memcheck}\n")
endif()
if(NOT status STREQUAL "0")
  string(APPEND broke "status ${status}, not 0\n")
endif()
if(NOT out STREQUAL expected)
  string(APPEND broke "standard output [${out}], not [${expected}]\n")
endif()
if(NOT err STREQUAL "")
  string(APPEND broke "standard error [${err}], not empty\n")
endif()
if(NOT dest STREQUAL source)
  string(APPEND broke "the destination is not the source's bytes\n")
endif()
if(broke)
  message(FATAL_ERROR "${PROGRAM} src dest under memcheck, ${SIZE} bytes, destination ${DEST}:\n${broke}")
endif()
