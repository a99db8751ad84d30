# Runs the table generator of a cross build (a Windows program under Wine,
# where the build machine's git cannot be started) with the source tree's
# revision asked from the build machine's git.
#   cmake -DGIT=... -DSOURCE_DIR=... -DEMULATOR=... -DTOOL=... -DINPUT=... -DOUTPUT=... -P this file
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=7 HEAD
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR revision STREQUAL "")
  message(FATAL_ERROR "git cannot tell the revision of ${SOURCE_DIR}")
endif()
execute_process(COMMAND ${EMULATOR} ${TOOL} ${INPUT} ${OUTPUT} --gitrev ${revision} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "kavrin-imagegen failed (${result})")
endif()
