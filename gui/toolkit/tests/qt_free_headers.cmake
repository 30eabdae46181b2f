# Fails when a header of the toolkit includes a Qt header or names a Qt type, macro or integer
# type other than a forward-declared class passed by pointer or reference: the windows reach Qt
# only through the toolkit's functions, and no Qt value crosses them.
# Run as: cmake -DHEADERS=<glob> -P qt_free_headers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT HEADERS)
  message(FATAL_ERROR "HEADERS is not set")
endif()

file(GLOB headers "${HEADERS}")
if(NOT headers)
  message(FATAL_ERROR "no headers match ${HEADERS}")
endif()

set(faults "")
foreach(header IN LISTS headers)
  get_filename_component(name "${header}" NAME)
  file(STRINGS "${header}" lines)
  # Qt's headers by either form of include; then code alone: comments and string literals may
  # speak of Qt.
  set(code "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "//.*$" "" line "${line}")
    if(line MATCHES "#[ \t]*include[ \t]*(<(Q|q[a-z0-9_]*\\.h)[^>]*>|\"Q[^\"]*\")")
      list(APPEND faults "${name}: ${CMAKE_MATCH_0}")
      continue()
    endif()
    string(REGEX REPLACE "\"[^\"]*\"" "\"\"" line "${line}")
    string(APPEND code "${line}\n")
  endforeach()

  set(declaration_pattern "(^|\n)[ \t]*class[ \t]+Q[A-Za-z0-9_]*[ \t]*;")
  string(REGEX MATCHALL "${declaration_pattern}" declarations "${code}")
  string(REGEX REPLACE "${declaration_pattern}" "\n" code "${code}")
  set(declared "")
  foreach(declaration IN LISTS declarations)
    string(REGEX REPLACE ".*class[ \t]+(Q[A-Za-z0-9_]*).*" "\\1" declaration "${declaration}")
    list(APPEND declared "${declaration}")
  endforeach()

  # Names starting with Q (QString, Q_DECLARE_..., Qt::) and Qt's integer types (qint64, ...),
  # each taken with the character before it, so that a name ending in q or Q is not one, and
  # with what follows it.
  string(REGEX MATCHALL
         "(^|[^A-Za-z0-9_])(Q[A-Za-z0-9_]*|q(u?int(8|16|32|64)?|sizetype|real|ptrdiff|u?intptr))[ \t]*[^A-Za-z0-9_ \t]?"
         uses "${code}")
  foreach(use IN LISTS uses)
    string(REGEX REPLACE "^[^A-Za-z0-9_]?([A-Za-z0-9_]+).*$" "\\1" type "${use}")
    if(NOT type IN_LIST declared)
      list(APPEND faults "${name}: ${type}")
    elseif(NOT use MATCHES "[*&]$")
      list(APPEND faults "${name}: ${type} passed by value")
    endif()
  endforeach()
endforeach()

if(faults)
  list(REMOVE_DUPLICATES faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Qt in the toolkit's headers, where only forward-declared classes may be:\n  ${text}")
endif()
list(LENGTH headers count)
message(STATUS "${count} toolkit headers name no Qt type beyond forward-declared classes")
