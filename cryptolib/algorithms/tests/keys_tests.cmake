# Keys, SubjectPublicKeyInfo, ciphers, RSA, MACs and password-based
# derivation, checked against the openssl command line.
add_executable(algorithms_keys_tests ${CMAKE_CURRENT_LIST_DIR}/keys_test.cpp)
target_link_libraries(algorithms_keys_tests PRIVATE cryptolib_algorithms orvo_testing GTest::gtest_main)
target_include_directories(algorithms_keys_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../foundation/tests)
orvo_warnings(algorithms_keys_tests)
gtest_discover_tests(algorithms_keys_tests TEST_PREFIX "algorithms.")

add_executable(algorithms_rsa_tests ${CMAKE_CURRENT_LIST_DIR}/rsa_test.cpp)
target_link_libraries(algorithms_rsa_tests PRIVATE cryptolib_algorithms orvo_testing GTest::gtest_main)
target_include_directories(algorithms_rsa_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../foundation/tests)
orvo_warnings(algorithms_rsa_tests)
gtest_discover_tests(algorithms_rsa_tests TEST_PREFIX "algorithms.")

add_executable(algorithms_cipher_tests ${CMAKE_CURRENT_LIST_DIR}/cipher_test.cpp)
target_link_libraries(algorithms_cipher_tests PRIVATE cryptolib_algorithms orvo_testing GTest::gtest_main)
target_include_directories(algorithms_cipher_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../foundation/tests)
orvo_warnings(algorithms_cipher_tests)
gtest_discover_tests(algorithms_cipher_tests TEST_PREFIX "algorithms.")

add_executable(algorithms_mac_tests ${CMAKE_CURRENT_LIST_DIR}/mac_test.cpp)
target_link_libraries(algorithms_mac_tests PRIVATE cryptolib_algorithms orvo_testing GTest::gtest_main)
target_include_directories(algorithms_mac_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../foundation/tests)
orvo_warnings(algorithms_mac_tests)
gtest_discover_tests(algorithms_mac_tests TEST_PREFIX "algorithms.")

add_executable(algorithms_kdf_tests ${CMAKE_CURRENT_LIST_DIR}/kdf_test.cpp)
target_link_libraries(algorithms_kdf_tests PRIVATE cryptolib_algorithms orvo_testing GTest::gtest_main)
target_include_directories(algorithms_kdf_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../foundation/tests)
orvo_warnings(algorithms_kdf_tests)
gtest_discover_tests(algorithms_kdf_tests TEST_PREFIX "algorithms.")

# The key decoders' fuzz entry point on its seed corpus (no libFuzzer).
set(_fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/../../../fuzz)
add_executable(fuzzsmoke_keys ${_fuzz_dir}/smoke_driver.cpp ${_fuzz_dir}/fuzz_keys.cpp)
target_link_libraries(fuzzsmoke_keys PRIVATE cryptolib_algorithms)
orvo_warnings(fuzzsmoke_keys)
add_test(NAME fuzzsmoke.keys COMMAND fuzzsmoke_keys ${_fuzz_dir}/corpus/keys)

# Secrets and freed memory: counts through its own operator delete, so it is
# a program of its own.
add_executable(algorithms_wipe_tests ${CMAKE_CURRENT_LIST_DIR}/wipe_test.cpp)
target_link_libraries(algorithms_wipe_tests PRIVATE cryptolib_algorithms GTest::gtest_main)
target_include_directories(algorithms_wipe_tests PRIVATE ${PROJECT_SOURCE_DIR}/testing/testsupport)
orvo_warnings(algorithms_wipe_tests)
gtest_discover_tests(algorithms_wipe_tests TEST_PREFIX "algorithms.")
