# Checks that every place where the README shows an install fact (the helper's path, its
# capabilities, group and mode, the install directories) shows the value of
# cmake/install_facts.cmake. Run by CTest: cmake -DREADME=... -D<FACT>=... -P check_readme.cmake
#
cmake_minimum_required(VERSION 3.25)

# Each rule: a name, the number of the pattern's group that holds the fact as shown, the
# pattern, and the values allowed (separated by spaces). A rule that no longer finds its fact
# fails too, so that a reworded README is looked at again.
set(rules
  "helper path#1#([./a-z_]*/pontil-bridge-helper)#${HELPER} ${HELPER_FROM_BINDIR}"
  "capabilities#1#(cap_[a-z_]+(,cap_[a-z_]+)*[-+=][eip]+)#${CAPABILITIES}"
  "owner group#1#root:([a-z_][a-z0-9_-]*)#${GROUP}"
  "group#2#(member of|user in|outside|Give|group) `([^`]+)`#${GROUP}"
  "mode#2#(chmod|root:[a-z0-9_-]+) ([0-7]+)#${MODE}"
  "program directory#1#`(/usr/[a-z]+)(/pontil)?`#${PACKAGE_BINDIR}"
  "bin directory#1#`castfeed` in `([^`]+)`#${BINDIR}"
  "helper directory#1#`pontil-bridge-helper` in `([^`]+)`#${HELPER_DIR}"
  "manual directory#1#manual pages in `([^`]+)`#${MANUAL_DIR}")

file(STRINGS ${README} lines)
foreach(rule IN LISTS rules)
  string(REPLACE "#" ";" rule "${rule}")
  list(GET rule 0 name)
  list(GET rule 1 group)
  list(GET rule 2 pattern)
  list(GET rule 3 allowed)
  string(REPLACE " " ";" allowed "${allowed}")
  set(found 0)
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "${pattern}" shown "${line}")
    foreach(match IN LISTS shown)
      string(REGEX REPLACE "^${pattern}$" "\\${group}" value "${match}")
      math(EXPR found "${found} + 1")
      if(NOT value IN_LIST allowed)
        message(SEND_ERROR "README shows the ${name} as '${value}', the build's is '${allowed}':\n  ${line}")
      endif()
    endforeach()
  endforeach()
  if(found EQUAL 0)
    message(SEND_ERROR "README no longer shows the ${name} (${pattern})")
  endif()
endforeach()
