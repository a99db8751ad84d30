# kavrin_discover_tests(target ...): gtest_discover_tests with the same
# arguments (PROPERTIES, where given, last). In the Windows build every test
# also requires the build's Wine session, a CTest fixture: ctest starts it
# (server and services detached from every test's pipes) before the first
# test and ends it after the last, so `ctest --preset windows` is safe on
# its own; wine-run starts it on demand too (the build lists the tests
# through it before ctest runs).
if(CMAKE_CROSSCOMPILING AND WIN32 AND KAVRIN_WINE)
  set(KAVRIN_TEST_FIXTURE wine_session)
  set(session_env ${CMAKE_COMMAND} -E env WINEPREFIX=${KAVRIN_WINEPREFIX} KAVRIN_WINE=${KAVRIN_WINE})
  add_test(NAME wine_session_up COMMAND ${session_env} ${PROJECT_SOURCE_DIR}/cmake/wine-session up)
  add_test(NAME wine_session_down COMMAND ${session_env} ${PROJECT_SOURCE_DIR}/cmake/wine-session down)
  set_tests_properties(wine_session_up PROPERTIES FIXTURES_SETUP wine_session TIMEOUT 300)
  set_tests_properties(wine_session_down PROPERTIES FIXTURES_CLEANUP wine_session TIMEOUT 300)
else()
  set(KAVRIN_TEST_FIXTURE "")
endif()

function(kavrin_discover_tests target)
  set(args ${ARGN})
  if(KAVRIN_TEST_FIXTURE)
    if(NOT "PROPERTIES" IN_LIST args)
      list(APPEND args PROPERTIES)
    endif()
    list(APPEND args FIXTURES_REQUIRED ${KAVRIN_TEST_FIXTURE})
  endif()
  gtest_discover_tests(${target} ${args})
endfunction()
