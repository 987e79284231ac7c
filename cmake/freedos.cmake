# The FreeDOS package of the DOS build, a target of its own:
#   cmake --build build-dos --target freedos-zip
# writes build-dos/cmpcpy-<version>-freedos.zip (see freedos-zip.cmake).
# It needs zip, and mandoc or groff for the manual.
find_program(CMPCPY_MANDOC mandoc)
find_program(CMPCPY_GROFF groff)
find_program(CMPCPY_ZIP zip)
if(CMPCPY_MANDOC)
  set(render ${CMPCPY_MANDOC} -Tascii)
elseif(CMPCPY_GROFF)
  set(render ${CMPCPY_GROFF} -man -Tascii -P-c)
endif()
set(zip ${CMAKE_BINARY_DIR}/cmpcpy-${PROJECT_VERSION}-freedos.zip)
if(render AND CMPCPY_ZIP)
  list(JOIN render "|" render) # one argument to the script
  add_custom_target(freedos-zip
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DMANUAL=${CMPCPY_MANUAL}
      -DPROGRAM=$<TARGET_FILE_DIR:cmpcpy>/cmpcpy.com -DSTAGE=${CMAKE_BINARY_DIR}/freedos
      -DZIP=${zip} -DVERSION=${PROJECT_VERSION} "-DRENDER=${render}" -DZIPTOOL=${CMPCPY_ZIP}
      -P ${CMAKE_CURRENT_LIST_DIR}/freedos-zip.cmake
    DEPENDS cmpcpy
    COMMENT "Making the FreeDOS package"
    VERBATIM)
else()
  add_custom_target(freedos-zip
    COMMAND ${CMAKE_COMMAND} -E echo "The FreeDOS package needs zip, and mandoc or groff: install them as root and configure again"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()
