# Sets SOURCE_DATE_EPOCH in the environment, unless it is set, by the rule
# every artefact's time stamp follows (packaging/version): the last commit's
# time, else the release's time kept in its source archive, else the newest
# date of packaging/debian/changelog.  Included with
# CMPCPY_SOURCE_DIR set, by the FreeDOS zip's script and by cpack, so that
# each package carries the same time however it is built.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND sh ${CMPCPY_SOURCE_DIR}/packaging/version
    OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "^[^ ]+ " "" stamp "${stamp}")
  set(ENV{SOURCE_DATE_EPOCH} "${stamp}")
endif()
