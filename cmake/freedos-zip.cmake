# Makes the FreeDOS package of the DOS build (run by the target freedos-zip):
#   BIN/CMPCPY.COM                the program
#   DOC/CMPCPY/CMPCPY.TXT         the manual as plain text
#   DOC/CMPCPY/LICENSE.TXT, CHANGES.TXT
#   APPINFO/CMPCPY.LSM            the package description
# Text files get DOS line ends.  Every entry carries the time of
# SOURCE_DATE_EPOCH, else of the last commit, else the release's time kept
# in its source archive, else of the newest entry of
# packaging/debian/changelog (see source-date.cmake); the entries are sorted
# and carry no extra fields, so one commit gives the same zip twice.
#
# Expects: SOURCE_DIR, MANUAL (the manual page, with its version: see
# manual.cmake), PROGRAM, STAGE, ZIP, VERSION, RENDER (the command that
# renders a manual page as plain text, "|"-separated), ZIPTOOL.

set(CMPCPY_SOURCE_DIR ${SOURCE_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/source-date.cmake)
set(epoch $ENV{SOURCE_DATE_EPOCH})
string(TIMESTAMP entered "%Y-%m-%d" UTC) # reads SOURCE_DATE_EPOCH
include(${CMAKE_CURRENT_LIST_DIR}/addresses.cmake)
cmpcpy_address(maintainer maintainer)

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/BIN ${STAGE}/DOC/CMPCPY ${STAGE}/APPINFO)

# Writes text with each line ended by CR LF.
function(dos_text path text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${path} "${text}")
endfunction()

string(REPLACE "|" ";" render "${RENDER}")
execute_process(COMMAND ${render} ${MANUAL}
  OUTPUT_VARIABLE manual RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "Cannot render the manual: ${failed}")
endif()
# A terminal's bold and underline are a character, a backspace and a
# character: only the last one stays.
string(ASCII 8 backspace)
string(REGEX REPLACE "[^\n]${backspace}" "" manual "${manual}")
dos_text(${STAGE}/DOC/CMPCPY/CMPCPY.TXT "${manual}")
file(READ ${SOURCE_DIR}/LICENSE license)
dos_text(${STAGE}/DOC/CMPCPY/LICENSE.TXT "${license}")
file(READ ${SOURCE_DIR}/CHANGELOG.md changes)
dos_text(${STAGE}/DOC/CMPCPY/CHANGES.TXT "${changes}")
dos_text(${STAGE}/APPINFO/CMPCPY.LSM "Begin3
Title:          cmpcpy
Version:        ${VERSION}
Entered-date:   ${entered}
Description:    Copy a file only when its contents differ
Summary:        cmpcpy SRCFILE DESTFILE leaves an equal destination untouched, otherwise rewrites it as an exact copy and says so. For batch files and makefiles. Needs a 386.
Keywords:       copy, compare, build, make
Author:         The cmpcpy developers
Maintained-by:  ${maintainer}
Platforms:      DOS (386 or later)
Copying-policy: MIT
End
")
file(COPY_FILE ${PROGRAM} ${STAGE}/BIN/CMPCPY.COM)

set(entries APPINFO/CMPCPY.LSM BIN/CMPCPY.COM DOC/CMPCPY/CHANGES.TXT
  DOC/CMPCPY/CMPCPY.TXT DOC/CMPCPY/LICENSE.TXT)
list(SORT entries)
foreach(entry IN LISTS entries)
  file(CHMOD ${STAGE}/${entry} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(TOUCH_NOCREATE ${STAGE}/${entry})
  execute_process(COMMAND touch -d @${epoch} ${STAGE}/${entry} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(REMOVE ${ZIP})
# -X: no extra fields (owner, access times); -D: no entries for folders.
# The zip's DOS times are local times: UTC, so that they do not depend on
# the build machine's zone.
set(ENV{TZ} UTC)
execute_process(COMMAND ${ZIPTOOL} -q -X -D -9 ${ZIP} ${entries}
  WORKING_DIRECTORY ${STAGE} COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "FreeDOS package: ${ZIP}")
