# What an install puts where, and the helper's rights, each written once: the install rules,
# the Debian package's scripts, the tests, the manual page and the README's check take them
# from here. Paths are relative to the install prefix unless their name says PACKAGE.

# The helper's file capabilities, permitted only, as ping holds CAP_NET_RAW: CAP_NET_ADMIN,
# which the helper raises into its effective set around each change request alone, and
# CAP_AUDIT_WRITE, raised around each of its audit records alone.
set(PONTIL_HELPER_CAPABILITIES "cap_net_admin,cap_audit_write=p")
# Owned by root and this group, executable by the group alone.
set(PONTIL_DEFAULT_GROUP netdev)
set(PONTIL_GROUP ${PONTIL_DEFAULT_GROUP} CACHE STRING
  "Group whose members may run pontil-bridge-helper")
set(PONTIL_HELPER_MODE 0750)

# The programs in CMAKE_INSTALL_BINDIR, each with its manual page of the same name.
set(PONTIL_PROGRAMS pontil castwatch castfeed)
set(PONTIL_HELPER_DIR ${CMAKE_INSTALL_LIBEXECDIR})
set(PONTIL_HELPER_FILE ${PONTIL_HELPER_DIR}/pontil-bridge-helper)
set(PONTIL_MANUAL_DIR ${CMAKE_INSTALL_MANDIR}/man1)
set(PONTIL_DESKTOP_DIR ${CMAKE_INSTALL_DATADIR}/applications)
set(PONTIL_ICON_DIR ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# pontil finds the helper from its own directory, so that one build serves any prefix.
file(RELATIVE_PATH PONTIL_HELPER_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
  ${CMAKE_INSTALL_PREFIX}/${PONTIL_HELPER_FILE})

# The Debian package installs under /usr; the manual and the README show its paths.
set(PONTIL_PACKAGE_PREFIX /usr)
set(PONTIL_PACKAGE_HELPER ${PONTIL_PACKAGE_PREFIX}/${PONTIL_HELPER_FILE})
set(PONTIL_PACKAGE_BINDIR ${PONTIL_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR})
set(PONTIL_PACKAGE_FILES ${PONTIL_PACKAGE_HELPER})
foreach(program ${PONTIL_PROGRAMS})
  list(APPEND PONTIL_PACKAGE_FILES ${PONTIL_PACKAGE_BINDIR}/${program}
    ${PONTIL_PACKAGE_PREFIX}/${PONTIL_MANUAL_DIR}/${program}.1.gz)
endforeach()
set(PONTIL_PACKAGE_DESKTOP_ENTRY ${PONTIL_PACKAGE_PREFIX}/${PONTIL_DESKTOP_DIR}/pontil.desktop)
list(APPEND PONTIL_PACKAGE_FILES ${PONTIL_PACKAGE_DESKTOP_ENTRY}
  ${PONTIL_PACKAGE_PREFIX}/${PONTIL_ICON_DIR}/pontil.svg)

# The same facts for the install tests' shell scripts, which source this file from the build.
list(JOIN PONTIL_PROGRAMS " " pontil_programs_words)
list(JOIN PONTIL_PACKAGE_FILES " " pontil_package_files_words)
configure_file(${CMAKE_CURRENT_LIST_DIR}/install-facts.sh.in
  ${PROJECT_BINARY_DIR}/install-facts.sh @ONLY)
