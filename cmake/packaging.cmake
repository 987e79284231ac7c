# What an install puts in place, and the packages built from it:
#   cpack -G DEB   in a Linux build: the Debian package
#   cpack -G ZIP   in the Windows cross-build: cmpcpy-<version>-win64.zip
#   cmake --build build-dos --target freedos-zip   in the DOS build:
#                  cmpcpy-<version>-freedos.zip (see freedos.cmake)

if(CMPCPY_DOS)
  include(${CMAKE_CURRENT_LIST_DIR}/freedos.cmake)
  return()
endif()

set(CPACK_PACKAGE_NAME cmpcpy)
set(CPACK_PACKAGE_VENDOR "The cmpcpy developers")
# The maintainer and the home page, from packaging/addresses, which the RPM,
# the Arch package and the Windows manifests read too.
include(${CMAKE_CURRENT_LIST_DIR}/addresses.cmake)
cmpcpy_address(CPACK_PACKAGE_CONTACT maintainer)
cmpcpy_address(CPACK_PACKAGE_HOMEPAGE_URL homepage)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/packaging/addresses)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copy a file only when its contents differ")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # Windows has no man: the zip holds the manual as HTML, beside the exe.
  find_program(CMPCPY_MANDOC mandoc)
  find_program(CMPCPY_GROFF groff)
  if(CMPCPY_MANDOC)
    set(render ${CMPCPY_MANDOC} -Thtml)
  elseif(CMPCPY_GROFF)
    set(render ${CMPCPY_GROFF} -man -Thtml)
  else()
    message(FATAL_ERROR "The Windows build renders the manual as HTML: install mandoc or groff as root")
  endif()
  set(html ${CMAKE_CURRENT_BINARY_DIR}/cmpcpy.html)
  add_custom_command(OUTPUT ${html}
    COMMAND ${render} ${CMPCPY_MANUAL} > ${html}
    DEPENDS ${CMPCPY_MANUAL} COMMENT "Rendering the manual as HTML")
  add_custom_target(manual-html ALL DEPENDS ${html})
  install(TARGETS cmpcpy RUNTIME DESTINATION .)
  install(FILES LICENSE README.md CHANGELOG.md ${html} DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS cmpcpy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  # A stripped install (cpack, cmake --install --strip) also drops the
  # compiler's version notes in .comment, which nothing at run time reads.
  install(CODE "
    set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/cmpcpy\")
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"\${installed}\"
        RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"Cannot remove .comment from \${installed}\")
      endif()
    endif()" COMPONENT tool)
  install(FILES ${CMPCPY_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)

  # The Debian package's own files, only in the package: the manual and the
  # changelog compressed without a name or time stamp, so that two builds of
  # one commit give the same bytes.
  set(debdir ${CMAKE_CURRENT_BINARY_DIR}/debian)
  file(MAKE_DIRECTORY ${debdir})
  add_custom_command(OUTPUT ${debdir}/cmpcpy.1.gz ${debdir}/changelog.gz
    COMMAND gzip -9n -c ${CMPCPY_MANUAL} > ${debdir}/cmpcpy.1.gz
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${debdir}/changelog.gz
    DEPENDS ${CMPCPY_MANUAL} packaging/debian/changelog)
  add_custom_target(debian-files ALL DEPENDS ${debdir}/cmpcpy.1.gz ${debdir}/changelog.gz)
  install(FILES ${debdir}/cmpcpy.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT debian EXCLUDE_FROM_ALL)
  # The copyright file names the maintainer as the upstream contact.
  set(CMPCPY_MAINTAINER ${CPACK_PACKAGE_CONTACT})
  configure_file(packaging/debian/copyright ${debdir}/copyright @ONLY)
  install(FILES ${debdir}/copyright ${debdir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES packaging/debian/lintian-overrides DESTINATION share/lintian/overrides
    RENAME cmpcpy COMPONENT debian EXCLUDE_FROM_ALL)

  # One package of the tool and the compressed files, not the plain manual.
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL tool debian)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # A cross-build names its target's architecture (cmake/linux-cross.cmake);
  # otherwise it is the build machine's.
  if(CMPCPY_DEBIAN_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMPCPY_DEBIAN_ARCH})
  endif()
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The summary comes first on its own; the rest wrapped as Debian wants it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "cmpcpy compares a source file with a destination file block by block.
When they are equal it writes nothing, so the destination keeps its
timestamps and build systems do not rebuild what depends on it.
Otherwise it reports whether it creates or updates the destination and
rewrites it as an exact copy.")
  # A static binary needs no shared library; a dynamic one gets its own list.
  if(NOT CMPCPY_LEAN_LINK)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
endif()
# cpack stamps the packages with SOURCE_DATE_EPOCH: when it is not set, the
# time every artefact carries (source-date.cmake), not the time of the run.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackSourceDate.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
  "set(CMPCPY_SOURCE_DIR [[${PROJECT_SOURCE_DIR}]])\n"
  "include([[${CMAKE_CURRENT_LIST_DIR}/source-date.cmake]])\n")
include(CPack)
