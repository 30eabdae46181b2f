# Installation of the manuals, desktop entry and icon, the capability set-up, and the Debian package.
option(PONTIL_INSTALL_CAPABILITY
  "cmake --install gives pontil-bridge-helper its capabilities, executable by PONTIL_GROUP only" OFF)
set(PONTIL_MAINTAINER "pontil maintainers <pontil@localhost>" CACHE STRING
  "Maintainer field of the Debian package")

set(pontil_data ${PROJECT_SOURCE_DIR}/data)
# pontil's page shows the helper's path, group and capabilities, and is made from those facts,
# with troff's minus sign for each hyphen.
foreach(fact package_helper group helper_capabilities helper_from_bindir)
  string(TOUPPER PONTIL_${fact} value)
  string(REPLACE "-" "\\-" man_${fact} "${${value}}")
endforeach()
# Manual pages ship compressed, as Debian's do; -n keeps the archive free of time stamps.
set(pontil_manuals)
foreach(program ${PONTIL_PROGRAMS})
  set(page ${pontil_data}/${program}.1)
  if(EXISTS ${page}.in)
    set(source ${page}.in)
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    configure_file(${source} ${page} @ONLY)
  endif()
  set(compressed ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${page} > ${compressed}
    DEPENDS ${page} VERBATIM)
  list(APPEND pontil_manuals ${compressed})
endforeach()
add_custom_target(manuals ALL DEPENDS ${pontil_manuals})
install(FILES ${pontil_manuals} DESTINATION ${PONTIL_MANUAL_DIR})
install(FILES ${pontil_data}/pontil.desktop DESTINATION ${PONTIL_DESKTOP_DIR})
install(FILES ${pontil_data}/pontil.svg DESTINATION ${PONTIL_ICON_DIR})

# Only for an install onto the running system: a staged install (DESTDIR, CPack) cannot carry
# owners or capabilities, so the Debian package sets them in its postinst instead. pontil
# itself stays a plain 0755 program.
set(staged_install_code "")
# An earlier install may have left a capability on one of the other programs, and an install
# that finds a program up to date leaves the file, and so its capability, as it was.
set(system_install_code "
    foreach(program ${PONTIL_PROGRAMS})
      set(file \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\")
      execute_process(COMMAND getcap \${file} OUTPUT_VARIABLE caps ERROR_QUIET)
      if(NOT caps STREQUAL \"\")
        execute_process(COMMAND setcap -r \${file} RESULT_VARIABLE failed)
        if(failed)
          message(FATAL_ERROR \"\${file} carries a capability from an earlier install: setcap -r \${file}\")
        endif()
        message(STATUS \"Capability removed from \${file}\")
      endif()
    endforeach()")
if(PONTIL_INSTALL_CAPABILITY)
  set(staged_install_code "
    message(STATUS \"Staged install: leaving the capabilities of the helper to the package\")")
  string(APPEND system_install_code "
    set(helper \"\${CMAKE_INSTALL_PREFIX}/${PONTIL_HELPER_FILE}\")
    execute_process(COMMAND getent group ${PONTIL_GROUP} OUTPUT_QUIET RESULT_VARIABLE no_group)
    if(no_group)
      message(FATAL_ERROR \"Group ${PONTIL_GROUP} does not exist: groupadd --system ${PONTIL_GROUP}\")
    endif()
    # chown clears file capabilities, so it comes first.
    execute_process(COMMAND chown root:${PONTIL_GROUP} \${helper} COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND chmod ${PONTIL_HELPER_MODE} \${helper} COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND setcap ${PONTIL_HELPER_CAPABILITIES} \${helper}
      COMMAND_ERROR_IS_FATAL ANY)
    message(STATUS \"pontil-bridge-helper: ${PONTIL_HELPER_CAPABILITIES}, root:${PONTIL_GROUP} ${PONTIL_HELPER_MODE}: \${helper}\")")
endif()
install(CODE "
  if(NOT \"\$ENV{DESTDIR}\" STREQUAL \"\" OR CMAKE_INSTALL_PREFIX MATCHES \"/_CPack_Packages/\")${staged_install_code}
  else()${system_install_code}
  endif()
")

# The capabilities' names alone, for the package's description.
string(REGEX REPLACE "[-+=].*" "" pontil_helper_capabilities "${PONTIL_HELPER_CAPABILITIES}")
string(REPLACE "," " and " pontil_helper_capabilities "${pontil_helper_capabilities}")

# The Debian package: the three programs, the manuals, desktop entry and icon.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pontil)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "pontil")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop tool for Linux Ethernet bridges, and a multicast receiver and sender")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}
 pontil lists, creates and configures the kernel's Ethernet bridges, their ports and
 spanning-tree parameters, and draws every bridge with a live STP state light per port.
 It runs without privilege; for members of the group ${PONTIL_GROUP} a small helper with
 the capabilities ${pontil_helper_capabilities} makes its bridge changes, and logs each to
 authpriv and to the kernel's audit.
 .
 castwatch joins an IPv4 multicast group and prints every datagram, reporting lost,
 duplicated and out-of-order sequence numbers; castfeed sends it a paced stream of
 numbered or text datagrams, or one as fast as the kernel takes them.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PONTIL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX ${PONTIL_PACKAGE_PREFIX})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt opens its windowing plugin at run time, which the library scan cannot see; the scripts
# need setcap and groupadd.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libcap2-bin, passwd")

foreach(script postinst prerm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${script}.in
    ${PROJECT_BINARY_DIR}/debian/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/debian/postinst ${PROJECT_BINARY_DIR}/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The README is written by hand: a test checks that it shows the facts above, in their
# default configuration.
if(PONTIL_TESTS)
  add_test(NAME readme_facts_test COMMAND ${CMAKE_COMMAND}
    -DREADME=${PROJECT_SOURCE_DIR}/README.md -DHELPER=${PONTIL_PACKAGE_HELPER}
    -DHELPER_FROM_BINDIR=${PONTIL_HELPER_FROM_BINDIR}
    -DCAPABILITIES=${PONTIL_HELPER_CAPABILITIES} -DGROUP=${PONTIL_DEFAULT_GROUP}
    -DMODE=${PONTIL_HELPER_MODE} -DPACKAGE_BINDIR=${PONTIL_PACKAGE_BINDIR}
    -DBINDIR=${CMAKE_INSTALL_BINDIR} -DHELPER_DIR=${PONTIL_HELPER_DIR}
    -DMANUAL_DIR=${PONTIL_MANUAL_DIR}
    -P ${CMAKE_CURRENT_LIST_DIR}/check_readme.cmake)
endif()
