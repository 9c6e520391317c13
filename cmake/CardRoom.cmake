# Tests that use the virtual card reader (pcscd + vsmartcard-vpcd + the card
# simulator, reader "Virtual PCD 00 00") run their command after
# ORVO_CARD_RUN and name ORVO_CARD_PROPERTIES among their properties:
#
#   add_test(NAME x COMMAND ${ORVO_CARD_RUN} program args...)
#   set_tests_properties(x PROPERTIES ${ORVO_CARD_PROPERTIES} TIMEOUT ...)
#
# Where testing/card-room works (root, or unprivileged user namespaces), each
# such test runs in a room of its own with its own pcscd, reader and reader
# lock, so they run side by side; they keep a high COST so ctest starts them
# first. Elsewhere they run as before, one at a time: under the machine's
# reader lock /tmp/orvo-vpcd.lock and ctest's RESOURCE_LOCK vpcd.
# -DORVO_CARD_ROOM=OFF chooses the latter at configure time; ORVO_CARD_ROOM=0
# in the environment at test time makes the room run the test under the lock.
set(ORVO_CARD_ROOM_PROGRAM ${PROJECT_SOURCE_DIR}/testing/card-room)
option(ORVO_CARD_ROOM "Run each card test in a room of its own when the machine allows it" ON)
set(_orvo_card_rooms OFF)
if(ORVO_CARD_ROOM)
  execute_process(COMMAND ${ORVO_CARD_ROOM_PROGRAM} --probe WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    RESULT_VARIABLE _orvo_card_room_probe OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
  if(_orvo_card_room_probe EQUAL 0)
    set(_orvo_card_rooms ON)
  endif()
endif()
if(_orvo_card_rooms)
  message(STATUS "Card tests: each in a room of its own (testing/card-room), side by side")
  set(ORVO_CARD_RUN ${ORVO_CARD_ROOM_PROGRAM})
  set(ORVO_CARD_PROPERTIES COST 1000)
else()
  message(STATUS "Card tests: one at a time under /tmp/orvo-vpcd.lock")
  set(ORVO_CARD_RUN flock -o /tmp/orvo-vpcd.lock)
  set(ORVO_CARD_PROPERTIES RESOURCE_LOCK vpcd COST 1000)
endif()
