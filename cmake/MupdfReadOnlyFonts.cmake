# cmake -DIN=libmupdf.a -DOUT=copy.a -DAR=ar -DNM=nm -DOBJCOPY=objcopy -P MupdfReadOnlyFonts.cmake
#
# Debian's libmupdf.a carries MuPDF's built-in fonts (about 57 MB) as objects
# made by `ld -b binary`, whose only section is writable data, though MuPDF
# reads them as const arrays. In a program they land in its writable segment,
# where the leak check at every sanitized program's exit reads through them
# word by word. The copy made here is the same archive with those sections
# read-only: the fonts keep their bytes and symbols, and a stray write into
# one faults instead of changing it.
cmake_minimum_required(VERSION 3.25)
foreach(_v IN ITEMS IN OUT AR NM OBJCOPY)
  if(NOT ${_v})
    message(FATAL_ERROR "MupdfReadOnlyFonts: ${_v} is not set")
  endif()
endforeach()

set(_work "${OUT}.parts")
file(REMOVE_RECURSE "${_work}")
file(MAKE_DIRECTORY "${_work}")
execute_process(COMMAND "${AR}" t "${IN}" OUTPUT_VARIABLE _listing RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "MupdfReadOnlyFonts: cannot list ${IN}")
endif()
string(REPLACE "\n" ";" _members "${_listing}")
list(FILTER _members EXCLUDE REGEX "^$")
set(_unique ${_members})
list(REMOVE_DUPLICATES _unique)
if(NOT _unique STREQUAL _members)
  # Two members of one name would come out of `ar x` as one.
  message(FATAL_ERROR "MupdfReadOnlyFonts: ${IN} holds two members of one name")
endif()
execute_process(COMMAND "${AR}" x "${IN}" WORKING_DIRECTORY "${_work}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "MupdfReadOnlyFonts: cannot unpack ${IN}")
endif()

# The candidates, by name, go through one nm: only a member whose symbols
# are all the _binary_ ones of `ld -b binary` (its start, end and size) is
# changed.
set(_candidates ${_members})
list(FILTER _candidates INCLUDE REGEX "\\.(ttf|otf|ttc|cff)\\.o$")
set(_fonts ${_candidates})
if(_candidates)
  execute_process(COMMAND "${NM}" -A ${_candidates} WORKING_DIRECTORY "${_work}" OUTPUT_VARIABLE _symbols RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "MupdfReadOnlyFonts: nm failed on the fonts of ${IN}")
  endif()
  string(REPLACE "\n" ";" _other "${_symbols}")
  list(FILTER _other EXCLUDE REGEX "^[^:]+: ?[0-9a-f]* [A-Za-z] _binary_[A-Za-z0-9_]+$|^$")
  foreach(_line IN LISTS _other)
    if(_line MATCHES "^([^:]+):")
      list(REMOVE_ITEM _fonts "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()
list(LENGTH _fonts _count)
if(_fonts)
  execute_process(COMMAND "${AR}" qc fonts.a ${_fonts} WORKING_DIRECTORY "${_work}" RESULT_VARIABLE _rc)
  if(_rc EQUAL 0)
    execute_process(COMMAND "${OBJCOPY}" --rename-section .data=.rodata,contents,alloc,load,readonly,data fonts.a
                    WORKING_DIRECTORY "${_work}" RESULT_VARIABLE _rc)
  endif()
  if(_rc EQUAL 0)
    execute_process(COMMAND "${AR}" x fonts.a WORKING_DIRECTORY "${_work}" RESULT_VARIABLE _rc)
  endif()
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "MupdfReadOnlyFonts: cannot make the fonts of ${IN} read-only")
  endif()
endif()

file(REMOVE "${OUT}.tmp")
execute_process(COMMAND "${AR}" qcs "${OUT}.tmp" ${_members} WORKING_DIRECTORY "${_work}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "MupdfReadOnlyFonts: cannot write ${OUT}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
file(REMOVE_RECURSE "${_work}")
message(STATUS "MuPDF: ${_count} built-in fonts made read-only in ${OUT}")
