# Warnings for our own targets.
function(orvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# One static library per folder, from the .cpp files directly in it.
# A folder without sources yet gives an interface library of the same name.
function(orvo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    orvo_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Adds tests/CMakeLists.txt of the current folder when there is one.
macro(orvo_tests)
  if(BUILD_TESTING AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt)
    add_subdirectory(tests)
  endif()
endmacro()

# The fuzz entry point fuzz/fuzz_<what>.cpp run on its seed corpus
# fuzz/corpus/<what> by the plain driver (no libFuzzer), as the ctest entry
# fuzzsmoke.<what>; the other arguments are the libraries it links.
# PIECES N splits a slow corpus into the entries fuzzsmoke.<what>.1 .. N,
# each feeding every N-th file (ORVO_SMOKE_PIECE), which run side by side.
# POSITIONS N feeds each file's prefixes and mutations at N offsets instead of
# 512, for a slow target; ORVO_SMOKE_POSITIONS=N in the environment of a run
# by hand overrides it.
function(orvo_fuzz_smoke what)
  cmake_parse_arguments(PARSE_ARGV 1 _smoke "" "PIECES;POSITIONS" "")
  set(_fuzz_dir ${PROJECT_SOURCE_DIR}/fuzz)
  add_executable(fuzzsmoke_${what} ${_fuzz_dir}/smoke_driver.cpp ${_fuzz_dir}/fuzz_${what}.cpp)
  target_link_libraries(fuzzsmoke_${what} PRIVATE ${_smoke_UNPARSED_ARGUMENTS})
  orvo_warnings(fuzzsmoke_${what})
  set(_args ${_fuzz_dir}/corpus/${what})
  if(_smoke_POSITIONS)
    list(APPEND _args -orvo_positions=${_smoke_POSITIONS})
  endif()
  if(NOT _smoke_PIECES)
    add_test(NAME fuzzsmoke.${what} COMMAND fuzzsmoke_${what} ${_args})
    set_tests_properties(fuzzsmoke.${what} PROPERTIES TIMEOUT 900)
    return()
  endif()
  foreach(_k RANGE 1 ${_smoke_PIECES})
    add_test(NAME fuzzsmoke.${what}.${_k} COMMAND fuzzsmoke_${what} ${_args})
    set_tests_properties(fuzzsmoke.${what}.${_k} PROPERTIES TIMEOUT 900
      ENVIRONMENT "ORVO_SMOKE_PIECE=${_k}/${_smoke_PIECES}")
  endforeach()
endfunction()
