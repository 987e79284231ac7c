# The manual page as installed and packaged, ${CMPCPY_MANUAL}: man/cmpcpy.1
# with the version (project(VERSION), the one place that holds it) and the
# date of the newest release of CHANGELOG.md written into its title line.
# Its source leaves both out, so that a version bump is one line of
# CMakeLists.txt and the changelogs' new entries (docs/release.md).  Written
# at configure time; an edit of either file configures again.
set(source ${PROJECT_SOURCE_DIR}/man/cmpcpy.1)
set(CMPCPY_MANUAL ${PROJECT_BINARY_DIR}/cmpcpy.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${source} ${PROJECT_SOURCE_DIR}/CHANGELOG.md)

file(READ ${source} manual)
# The one title line, at the start of a line.
set(title "\n.TH CMPCPY 1 \"\" cmpcpy \"User Commands\"\n")
string(FIND "\n${manual}" "${title}" first)
string(FIND "\n${manual}" "${title}" last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last)
  message(FATAL_ERROR "man/cmpcpy.1 does not hold the title line .TH CMPCPY 1 \"\" cmpcpy \"User Commands\" "
    "once, whose date and version the build writes in")
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md released REGEX "^## [0-9]" LIMIT_COUNT 1)
if(NOT released MATCHES "^## [0-9.]+ \\(([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\\)$")
  message(FATAL_ERROR "CHANGELOG.md: the heading of its newest release is not \"## <version> (<yyyy-mm-dd>)\": "
    "${released}")
endif()
string(REPLACE "${title}"
  "\n.TH CMPCPY 1 ${CMAKE_MATCH_1} \"cmpcpy ${PROJECT_VERSION}\" \"User Commands\"\n"
  manual "\n${manual}")
string(SUBSTRING "${manual}" 1 -1 manual)
# Rewritten only when it changes, so that what is made of it is not made
# again on every configure.
file(WRITE ${CMPCPY_MANUAL}.new "${manual}")
file(COPY_FILE ${CMPCPY_MANUAL}.new ${CMPCPY_MANUAL} ONLY_IF_DIFFERENT)
file(REMOVE ${CMPCPY_MANUAL}.new)
