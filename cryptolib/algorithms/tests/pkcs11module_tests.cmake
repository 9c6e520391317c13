# The PKCS#11 module binding, its texts and the caller core shared with the
# signing layer, over fakep11 and the two modules that cannot be bound.
add_executable(algorithms_pkcs11module_tests ${CMAKE_CURRENT_LIST_DIR}/pkcs11module_test.cpp)
target_link_libraries(algorithms_pkcs11module_tests PRIVATE cryptolib_algorithms orvo_testing
  GTest::gtest_main)
target_compile_definitions(algorithms_pkcs11module_tests PRIVATE
  P11NOLIST_PATH="$<TARGET_FILE:p11nolist>" P11BADLIST_PATH="$<TARGET_FILE:p11badlist>"
  PKCS11_TEXTS_FILE="${CMAKE_CURRENT_LIST_DIR}/pkcs11-texts.txt")
add_dependencies(algorithms_pkcs11module_tests p11nolist p11badlist fakep11)
orvo_warnings(algorithms_pkcs11module_tests)
gtest_discover_tests(algorithms_pkcs11module_tests TEST_PREFIX "algorithms.")
