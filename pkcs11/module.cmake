# The loadable PKCS#11 module liboqPKCS11.so over the pkcs11 libraries.
# Only C_GetFunctionList and the other C_* functions are exported.
add_library(oqPKCS11 MODULE ${CMAKE_CURRENT_LIST_DIR}/api/module/oqPKCS11.cpp)
set_target_properties(oqPKCS11 PROPERTIES PREFIX "lib" OUTPUT_NAME "oqPKCS11"
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/api/module/oqPKCS11.map)
target_link_libraries(oqPKCS11 PRIVATE oqp11_api oqp11_card oqp11_common oqp11_fs2fff oqp11_cns)
# The front end, the common library (which holds the identification text)
# and the token kinds (which register themselves from their own libraries)
# are linked whole so that nothing of them is dropped.
# One SHELL: option per library (CMake would fold repeated LINKER: items into
# one), and the archives as link dependencies so the module is relinked when
# only one of them changes.
set(_archives)
foreach(_lib oqp11_api oqp11_common oqp11_fs2fff oqp11_cns)
  get_target_property(_type ${_lib} TYPE)
  if(_type STREQUAL "STATIC_LIBRARY")
    target_link_options(oqPKCS11 PRIVATE
      "SHELL:-Wl,--whole-archive $<TARGET_FILE:${_lib}> -Wl,--no-whole-archive")
    add_dependencies(oqPKCS11 ${_lib})
    list(APPEND _archives "$<TARGET_FILE:${_lib}>")
  endif()
endforeach()
set_property(TARGET oqPKCS11 APPEND PROPERTY LINK_DEPENDS ${_archives})
target_link_options(oqPKCS11 PRIVATE
  "LINKER:--version-script=${CMAKE_CURRENT_LIST_DIR}/api/module/oqPKCS11.map")
orvo_warnings(oqPKCS11)
