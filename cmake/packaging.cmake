# Installation of the manuals, desktop entry and icon, the capability set-up, and the Debian package.
option(PONTIL_INSTALL_CAPABILITY
  "cmake --install gives pontil-bridge-helper its capabilities, executable by PONTIL_GROUP only" OFF)
set(PONTIL_GROUP "netdev" CACHE STRING "Group whose members may run pontil-bridge-helper")
set(PONTIL_MAINTAINER "pontil maintainers <pontil@localhost>" CACHE STRING
  "Maintainer field of the Debian package")

set(pontil_data ${PROJECT_SOURCE_DIR}/data)
# Manual pages ship compressed, as Debian's do; -n keeps the archive free of time stamps.
set(pontil_manuals)
foreach(page pontil.1 castwatch.1 castfeed.1)
  set(compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${pontil_data}/${page} > ${compressed}
    DEPENDS ${pontil_data}/${page} VERBATIM)
  list(APPEND pontil_manuals ${compressed})
endforeach()
add_custom_target(manuals ALL DEPENDS ${pontil_manuals})
install(FILES ${pontil_manuals} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${pontil_data}/pontil.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${pontil_data}/pontil.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Only for an install onto the running system: a staged install (DESTDIR, CPack) cannot carry
# owners or capabilities, so the Debian package sets them in its postinst instead. pontil
# itself stays a plain 0755 program.
set(staged_install_code "")
# An earlier install may have left a capability on one of the other programs, and an install
# that finds a program up to date leaves the file, and so its capability, as it was.
set(system_install_code "
    foreach(program ${CMAKE_INSTALL_BINDIR}/pontil ${CMAKE_INSTALL_BINDIR}/castwatch
        ${CMAKE_INSTALL_BINDIR}/castfeed)
      set(file \"\${CMAKE_INSTALL_PREFIX}/\${program}\")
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
    set(helper \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/pontil-bridge-helper\")
    execute_process(COMMAND getent group ${PONTIL_GROUP} OUTPUT_QUIET RESULT_VARIABLE no_group)
    if(no_group)
      message(FATAL_ERROR \"Group ${PONTIL_GROUP} does not exist: groupadd --system ${PONTIL_GROUP}\")
    endif()
    # chown clears file capabilities, so it comes first.
    execute_process(COMMAND chown root:${PONTIL_GROUP} \${helper} COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND chmod 0750 \${helper} COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND setcap ${PONTIL_HELPER_CAPABILITIES} \${helper}
      COMMAND_ERROR_IS_FATAL ANY)
    message(STATUS \"pontil-bridge-helper: ${PONTIL_HELPER_CAPABILITIES}, root:${PONTIL_GROUP} 0750: \${helper}\")")
endif()
install(CODE "
  if(NOT \"\$ENV{DESTDIR}\" STREQUAL \"\" OR CMAKE_INSTALL_PREFIX MATCHES \"/_CPack_Packages/\")${staged_install_code}
  else()${system_install_code}
  endif()
")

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
 the capability cap_net_admin makes its bridge changes, and logs each to authpriv.
 .
 castwatch joins an IPv4 multicast group and prints every datagram, reporting lost,
 duplicated and out-of-order sequence numbers; castfeed sends it a paced stream of
 numbered or text datagrams, or one as fast as the kernel takes them.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PONTIL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt opens its windowing plugin at run time, which the library scan cannot see; the scripts
# need setcap and groupadd.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libcap2-bin, passwd")

set(pontil_helper ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/pontil-bridge-helper)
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
