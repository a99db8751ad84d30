# The merge tool run as a program, as a build script runs it (under Wine in
# the Windows build): with any number of files but three it shows its usage
# lines and ends with status 2, reading and writing nothing.
#   cmake -DTOOL=kavrin-merge -DWORK=folder [-DEMULATOR=wine-run] -P merge_tool_usage.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(usage_pattern "^Will merge the bootloader and application hexfile.\n\nUsage:\n[^\n]*kavrin-merge(\\.exe)? bootloader.hex app.hex out.hex\n$")
set(failures "")
foreach(count 0 1 2 4)
  set(args "")
  if(count GREATER 0)
    foreach(i RANGE 1 ${count})
      list(APPEND args "missing-${i}.hex")
    endforeach()
  endif()
  execute_process(COMMAND ${EMULATOR} ${TOOL} ${args}
                  WORKING_DIRECTORY "${WORK}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REPLACE "\r" "" output "${output}")
  # wine-run's own line on the program's status, not the program's.
  string(REGEX REPLACE "wine-run: [^\n]*\n" "" output "${output}")
  if(NOT status STREQUAL "2")
    string(APPEND failures "${count} arguments: status '${status}', not 2\n${output}\n")
  elseif(NOT output MATCHES "${usage_pattern}")
    string(APPEND failures "${count} arguments: not the usage lines:\n${output}\n")
  endif()
  file(GLOB written "${WORK}/*")
  if(written)
    string(APPEND failures "${count} arguments: files were written: ${written}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
