# vorn_add_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>])
# One Qt Test executable registered with ctest under its own name.
function(vorn_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt5::Test ${T_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Qt's own watchdog (5 min unless told) can miss the turn from one row or test function to the
  # next and then counts the whole run as one: a longer program would be killed by it, as a
  # "Test function timed out", before ctest's limit. It gets that limit, less a moment for its
  # stack dump.
  math(EXPR T_WATCHDOG_MS "${T_TIMEOUT} * 1000 - 5000")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=${T_WATCHDOG_MS}")
endfunction()
