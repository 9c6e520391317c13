# Build type "Asan": AddressSanitizer + UndefinedBehaviorSanitizer, used by CI.
set(_san "-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined")
# Line tables only (-g1): a sanitizer's report still names the file and line
# of each frame, inlined ones too, and the tree compiles in two thirds of the
# time full debug information takes (no variables for a debugger: build with
# -DORVO_ASAN_DEBUG=-g for those).
set(ORVO_ASAN_DEBUG "-g1" CACHE STRING "Debug information of the Asan build (-g1: line tables only)")
set(CMAKE_C_FLAGS_ASAN "-O1 ${ORVO_ASAN_DEBUG} ${_san}" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_ASAN "-O1 ${ORVO_ASAN_DEBUG} ${_san}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_ASAN "${_san}" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "${_san}" CACHE STRING "" FORCE)
set(CMAKE_MODULE_LINKER_FLAGS_ASAN "${_san}" CACHE STRING "" FORCE)
include(CheckLinkerFlag)
# The sanitized build links about ninety large programs: lld links them in
# half the time of the default linker, where it is installed.
check_linker_flag(CXX "-fuse-ld=lld" ORVO_LINKER_LLD)
if(ORVO_LINKER_LLD)
  foreach(_kind EXE SHARED MODULE)
    set(CMAKE_${_kind}_LINKER_FLAGS_ASAN "${CMAKE_${_kind}_LINKER_FLAGS_ASAN} -fuse-ld=lld" CACHE STRING "" FORCE)
  endforeach()
endif()
# The sanitized programs start many times in the tests, and most of their
# start went into the loader's relative relocations: packed (DT_RELR), they
# cost a fraction, where linker and C library know them (lld only from its
# version 15; the programs, linked at a fixed address below, have none).
if(ORVO_LINKER_LLD)
  unset(ORVO_LINKER_PACKS_RELOCS CACHE)
else()
  check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" ORVO_LINKER_PACKS_RELOCS)
endif()
if(ORVO_LINKER_PACKS_RELOCS)
  foreach(_kind EXE SHARED MODULE)
    set(CMAKE_${_kind}_LINKER_FLAGS_ASAN "${CMAKE_${_kind}_LINKER_FLAGS_ASAN} -Wl,-z,pack-relative-relocs"
        CACHE STRING "" FORCE)
  endforeach()
endif()
# Linked at a fixed address, a program has no relative relocations of its
# own at all, nor the pages they would copy at each start: a sanitized test
# program starts with a third fewer page faults.
check_linker_flag(CXX "-no-pie" ORVO_LINKER_NO_PIE)
if(ORVO_LINKER_NO_PIE)
  set(CMAKE_EXE_LINKER_FLAGS_ASAN "${CMAKE_EXE_LINKER_FLAGS_ASAN} -no-pie" CACHE STRING "" FORCE)
endif()
# GCC links the UndefinedBehaviorSanitizer runtime as a library of its own
# beside the AddressSanitizer one; the leak check at each program's exit reads
# through that library's 6 MB of zeroed data too (a quarter of the page
# faults of a short run). Programs carry it linked in instead; shared objects
# keep the shared one.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  check_linker_flag(CXX "-static-libubsan" ORVO_LINKER_STATIC_UBSAN)
  if(ORVO_LINKER_STATIC_UBSAN)
    set(CMAKE_EXE_LINKER_FLAGS_ASAN "${CMAKE_EXE_LINKER_FLAGS_ASAN} -static-libubsan" CACHE STRING "" FORCE)
  endif()
endif()
# The sanitized test programs' own sources (the folders named tests) are
# compiled without optimization: they are three fifths of what the tree
# compiles and take half the time so, while what they test, the libraries,
# the module and the programs they run, keeps -O1, as do the fuzz drivers
# (each runs thousands of inputs). Called once the tree is read.
# ORVO_TEST_SOURCES_O0=ON does the same in any build type (the application's
# tests in CI's RelWithDebInfo build: the code under test keeps its -O2).
option(ORVO_TEST_SOURCES_O0 "Compile the test programs' own sources without optimization in every build type" OFF)
function(orvo_test_programs_unoptimized)
  if(ORVO_TEST_SOURCES_O0)
    set(_o0 -O0)
  else()
    set(_o0 "$<$<CONFIG:Asan>:-O0>")
  endif()
  set(_dirs ${PROJECT_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    if(NOT _dir MATCHES "/tests$")
      continue()
    endif()
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
      get_target_property(_type ${_t} TYPE)
      if(_type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" AND NOT _t MATCHES "^fuzzsmoke_")
        set_property(TARGET ${_t} APPEND PROPERTY COMPILE_OPTIONS "${_o0}")
      endif()
    endforeach()
  endwhile()
endfunction()
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

# Build type "Tsan": ThreadSanitizer, for the threaded tests of the module.
set(_tsan "-fsanitize=thread -fno-omit-frame-pointer")
set(CMAKE_C_FLAGS_TSAN "-O1 -g ${_tsan}" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_TSAN "-O1 -g ${_tsan}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_TSAN "${_tsan}" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "${_tsan}" CACHE STRING "" FORCE)
set(CMAKE_MODULE_LINKER_FLAGS_TSAN "${_tsan}" CACHE STRING "" FORCE)
