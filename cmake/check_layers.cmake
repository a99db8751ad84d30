# The floors of the map (docs/architecture.md) as the #include lines see
# them. With one include root a header of a floor above still compiles, so
# this script reads every source's #include "..." lines and fails on an edge
# against the floors, naming the file, the line and the edge.
#
#   cmake -DSOURCE_DIR=<tree> -P cmake/check_layers.cmake            check
#   cmake -DSOURCE_DIR=<tree> -DLIST=ON -P cmake/check_layers.cmake  list the edges
#
# The build runs the check before it compiles anything (target
# check_layers); the test suite runs it as the test `layers`;
# scripts/check-layers lists the edges and checks them.
cmake_minimum_required(VERSION 3.25)

# The floors, lowest first, each with its folder. A source may include its
# own floor and the floors before it in this list; nothing else of the tree
# (not tools/, bench/, tests/).
set(floors
  util          src/util
  communication src/communication
  link          src/bootloader/link
  protocol      src/bootloader/protocol
  image         src/bootloader/image
  run           src/bootloader/run
  devtools      src/bootloader/devtools
  prog          src/prog
  sim           sim
  upgrade       src/upgrade
  web           web)

# Edges against the floors that stand for now, each with its reason ("file ->
# included file", paths from the top of the tree).
set(allowed_back_edges)

if(NOT SOURCE_DIR)
  get_filename_component(SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
endif()

set(floor_names)
set(floor_dirs)
list(LENGTH floors count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET floors ${i} name)
  list(GET floors ${j} dir)
  list(APPEND floor_names ${name})
  list(APPEND floor_dirs ${dir})
endforeach()

# The floor (its index in floor_names) of `path`, relative to the tree; -1
# when it lies outside every floor. The longest folder wins.
function(floor_of path out)
  set(found -1)
  set(found_length 0)
  list(LENGTH floor_dirs n)
  math(EXPR last "${n} - 1")
  foreach(k RANGE 0 ${last})
    list(GET floor_dirs ${k} dir)
    string(LENGTH "${dir}/" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL "${dir}/" AND length GREATER found_length)
      set(found ${k})
      set(found_length ${length})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The file an #include "name" in `dir` means, relative to the tree, as the
# compiler finds it (the including file's folder, then src/, then the top);
# "" when it is none of the tree's (a system header written with quotes, a
# generated file).
function(resolve_include dir name out)
  set(${out} "" PARENT_SCOPE)
  foreach(base "${dir}" "${SOURCE_DIR}/src" "${SOURCE_DIR}")
    if(EXISTS "${base}/${name}" AND NOT IS_DIRECTORY "${base}/${name}")
      get_filename_component(full "${base}/${name}" ABSOLUTE)
      file(RELATIVE_PATH relative "${SOURCE_DIR}" "${full}")
      set(${out} "${relative}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The line number of the first line of `file` that is `text`.
function(line_of file text out)
  file(READ "${file}" content)
  string(FIND "${content}" "${text}" position)
  string(SUBSTRING "${content}" 0 ${position} before)
  string(REGEX MATCHALL "\n" breaks "${before}")
  list(LENGTH breaks n)
  math(EXPR n "${n} + 1")
  set(${out} ${n} PARENT_SCOPE)
endfunction()

set(include_line "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
set(errors)
set(edges)
set(excepted)
foreach(dir ${floor_dirs})
  file(GLOB sources "${SOURCE_DIR}/${dir}/*.h" "${SOURCE_DIR}/${dir}/*.cpp"
                    "${SOURCE_DIR}/${dir}/*/*.h" "${SOURCE_DIR}/${dir}/*/*.cpp")
  list(SORT sources)
  foreach(source ${sources})
    file(RELATIVE_PATH source_path "${SOURCE_DIR}" "${source}")
    floor_of("${source_path}" from)
    list(GET floor_names ${from} from_name)
    get_filename_component(source_dir "${source}" DIRECTORY)
    file(STRINGS "${source}" lines REGEX "${include_line}")
    foreach(text ${lines})
      if(NOT text MATCHES "${include_line}")
        continue()  # the rest of a line cut at a semicolon
      endif()
      resolve_include("${source_dir}" "${CMAKE_MATCH_1}" target)
      if(target STREQUAL "")
        continue()
      endif()
      floor_of("${target}" to)
      if(to EQUAL from)
        continue()
      endif()
      if(to EQUAL -1)
        set(to_name "outside the floors")
      else()
        list(GET floor_names ${to} to_name)
      endif()
      list(APPEND edges "${from_name} -> ${to_name}")
      if(to GREATER -1 AND to LESS from)
        continue()
      endif()
      if("${source_path} -> ${target}" IN_LIST allowed_back_edges)
        list(APPEND excepted "${source_path} -> ${target}")
        continue()
      endif()
      line_of("${source}" "${text}" line)
      list(APPEND errors
        "${source_path}:${line}: the floor ${from_name} includes ${target} (${to_name})")
    endforeach()
  endforeach()
endforeach()

if(LIST)
  list(SORT edges)
  set(shown)
  foreach(edge ${edges})
    if(NOT edge IN_LIST shown)
      list(APPEND shown "${edge}")
      set(n 0)
      foreach(other ${edges})
        if(other STREQUAL edge)
          math(EXPR n "${n} + 1")
        endif()
      endforeach()
      message("${edge} (${n})")
    endif()
  endforeach()
  foreach(edge ${excepted})
    message("against the floors, a named exception (cmake/check_layers.cmake): ${edge}")
  endforeach()
endif()

if(errors)
  # One line each, unwrapped, for an editor to jump to.
  foreach(error ${errors})
    message(NOTICE "${error}")
  endforeach()
  message(FATAL_ERROR "An #include against the floors of docs/architecture.md: a floor "
          "includes only itself and the floors below it (the floors in order: "
          "cmake/check_layers.cmake).")
endif()
