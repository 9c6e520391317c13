# Every ctest entry has a TIMEOUT, so that a test that hangs fails instead of
# holding the run. A test that names its own keeps it; the others get
# ORVO_TEST_TIMEOUT seconds. `ctest.every_test_has_a_timeout` checks the
# whole tree.
set(ORVO_TEST_TIMEOUT 600 CACHE STRING "Seconds a test may run when it names no TIMEOUT")

# The tests of the calling folder that have no TIMEOUT get the default; each
# folder that calls add_test() calls this at its end.
function(orvo_test_timeouts)
  get_property(_tests DIRECTORY PROPERTY TESTS)
  foreach(_t IN LISTS _tests)
    get_test_property(${_t} TIMEOUT _have)
    if(NOT _have)
      set_tests_properties(${_t} PROPERTIES TIMEOUT ${ORVO_TEST_TIMEOUT})
    endif()
  endforeach()
endfunction()

# Tests found in a GoogleTest program get the default first; a TIMEOUT among
# the caller's PROPERTIES comes later and wins.
# Listing a program's tests after it is linked may take long on a loaded
# machine (a sanitizer build at a load of 30 needs more than CMake's 5
# seconds): every listing gets at least ORVO_DISCOVERY_TIMEOUT seconds, a
# longer time a caller names is kept.
set(ORVO_DISCOVERY_TIMEOUT 300 CACHE STRING "Seconds a test program may take to list its tests")
if(COMMAND gtest_discover_tests)
  function(gtest_discover_tests target)
    set(_args ${ARGN})
    list(FIND _args DISCOVERY_TIMEOUT _at)
    if(_at GREATER -1)
      math(EXPR _value_at "${_at} + 1")
      list(GET _args ${_value_at} _given)
      if(_given LESS ORVO_DISCOVERY_TIMEOUT)
        list(REMOVE_AT _args ${_value_at})
        list(INSERT _args ${_value_at} ${ORVO_DISCOVERY_TIMEOUT})
      endif()
    else()
      list(PREPEND _args DISCOVERY_TIMEOUT ${ORVO_DISCOVERY_TIMEOUT})
    endif()
    _gtest_discover_tests(${target} PROPERTIES TIMEOUT ${ORVO_TEST_TIMEOUT} ${_args})
  endfunction()
endif()
