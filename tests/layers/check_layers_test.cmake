# The floors' include check against small trees of its own: a downward
# include passes, a back edge, an include from outside the floors and a
# relative include that climbs into a floor above each fail with the file,
# the line and the edge. Run with -DCHECK=<check_layers.cmake> -DWORK_DIR=<folder>.
cmake_minimum_required(VERSION 3.25)

# Runs the check on a tree holding `files` (path, text, path, text, ...);
# `expect`: "" when the check passes, else a text its failure must hold.
function(check_tree name expect)
  set(tree ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${tree})
  set(files ${ARGN})
  list(LENGTH files count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET files ${i} path)
    list(GET files ${j} text)
    string(REPLACE "<semicolon>" ";" text "${text}")  # a list cannot carry one
    file(WRITE ${tree}/${path} "${text}")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${CHECK}
                  RESULT_VARIABLE status ERROR_VARIABLE said OUTPUT_VARIABLE said_out)
  if(expect STREQUAL "")
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${name}: the check failed a tree it should pass:\n${said}")
    endif()
  else()
    string(FIND "${said}" "${expect}" at)
    if(status EQUAL 0 OR at EQUAL -1)
      message(FATAL_ERROR "${name}: expected a failure saying\n  ${expect}\ngot status ${status}:\n${said}")
    endif()
  endif()
endfunction()

set(header "#pragma once\n")
check_tree(downward ""
  src/util/bytes.h "${header}"
  src/bootloader/link/msg.h "${header}#include \"util/bytes.h\"\n"
  src/bootloader/link/msg.cpp "#include \"msg.h\"\n#include <vector>\n"
  web/page.cpp "#include \"bootloader/link/msg.h\"\n#include \"sim/unit.h\"\n"
  sim/unit.h "${header}")
check_tree(back_edge
  "src/util/bytes.h:3: the floor util includes src/bootloader/link/msg.h (link)"
  src/util/bytes.h "${header}int a<semicolon> // a line the list reading cuts\n#include \"bootloader/link/msg.h\" // <semicolon> said\n"
  src/bootloader/link/msg.h "${header}")
check_tree(outside_the_floors
  "web/page.cpp:1: the floor web includes bench/run/bound.h (outside the floors)"
  web/page.cpp "#include \"bench/run/bound.h\"\n"
  bench/run/bound.h "${header}")
check_tree(relative_climb
  "src/bootloader/link/msg.cpp:2: the floor link includes src/bootloader/run/interrupt.h (run)"
  src/bootloader/link/msg.cpp "#include <string>\n  #  include \"../run/interrupt.h\"\n"
  src/bootloader/run/interrupt.h "${header}")
