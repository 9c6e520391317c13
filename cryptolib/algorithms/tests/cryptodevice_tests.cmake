# The crypto device over SoftHSM2, fakep11 and p11shim.
add_executable(algorithms_cryptodevice_tests ${CMAKE_CURRENT_LIST_DIR}/cryptodevice_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cryptodevice_verify_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/securebuffer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cryptodevice_keys_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cryptodevice_secret_test.cpp)
target_link_libraries(algorithms_cryptodevice_tests PRIVATE cryptolib_algorithms orvo_testing
  GTest::gtest_main)
target_compile_definitions(algorithms_cryptodevice_tests PRIVATE
  P11SHIM_PATH="$<TARGET_FILE:p11shim>")
add_dependencies(algorithms_cryptodevice_tests p11shim fakep11)
orvo_warnings(algorithms_cryptodevice_tests)
gtest_discover_tests(algorithms_cryptodevice_tests TEST_PREFIX "algorithms." DISCOVERY_TIMEOUT 60)

# The same device over liboqPKCS11.so and the simulated CNS card, behind the
# one virtual reader that card tests share.
add_executable(algorithms_cryptodevice_card_tests ${CMAKE_CURRENT_LIST_DIR}/cryptodevice_card_test.cpp)
target_link_libraries(algorithms_cryptodevice_card_tests PRIVATE cryptolib_algorithms orvo_testing
  GTest::gtest_main)
target_compile_definitions(algorithms_cryptodevice_card_tests PRIVATE
  P11SHIM_PATH="$<TARGET_FILE:p11shim>")
orvo_warnings(algorithms_cryptodevice_card_tests)
if(EXISTS ${PROJECT_SOURCE_DIR}/pkcs11/module.cmake AND EXISTS ${PROJECT_SOURCE_DIR}/testing/cardsim/core/simulator.h)
  add_test(NAME algorithms.CryptoDeviceCard
    COMMAND ${ORVO_CARD_RUN} ${CMAKE_CURRENT_LIST_DIR}/cryptodevice_card_test.sh
            $<TARGET_FILE:oqPKCS11> $<TARGET_FILE:algorithms_cryptodevice_card_tests>)
  set_tests_properties(algorithms.CryptoDeviceCard PROPERTIES ${ORVO_CARD_PROPERTIES} TIMEOUT 600
    ENVIRONMENT "CARDSIM=$<TARGET_FILE:cardsim>")
endif()
