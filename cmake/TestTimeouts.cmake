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
if(COMMAND gtest_discover_tests)
  function(gtest_discover_tests target)
    _gtest_discover_tests(${target} PROPERTIES TIMEOUT ${ORVO_TEST_TIMEOUT} ${ARGN})
  endfunction()
endif()
