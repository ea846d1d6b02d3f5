# libOLVantraApi exports every function of its header under its type-decorated (C++) name,
# exactly the names of the reviewed list, and nothing internal.
#   cmake -DNM=... -DLIBRARY=... -DLIST=exports-linux.txt -P this
execute_process(COMMAND ${NM} -DC --defined-only ${LIBRARY} OUTPUT_VARIABLE demangled
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
set(names)
string(REPLACE "\n" ";" lines "${demangled}")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.*)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()

# The reviewed list: exactly these names are exported, so a function that goes out with C
# linkage or an internal olv:: symbol fails too (the constructor's two ABI entries show as one
# name; AddressSanitizer's ODR markers are not the library's).
file(STRINGS ${LIST} expected REGEX "^[^#]")
list(REMOVE_DUPLICATES names)
list(FILTER names EXCLUDE REGEX "^__odr_asan")
set(missing)
foreach(name IN LISTS expected)
  list(FIND names "${name}" at)
  if(at EQUAL -1)
    list(APPEND missing "${name}")
  endif()
endforeach()
set(unexpected)
foreach(name IN LISTS names)
  list(FIND expected "${name}" at)
  if(at EQUAL -1)
    list(APPEND unexpected "${name}")
  endif()
endforeach()
if(missing OR unexpected)
  list(JOIN missing "\n  " missing_text)
  list(JOIN unexpected "\n  " unexpected_text)
  message(FATAL_ERROR "exports of ${LIBRARY} differ from ${LIST}\n"
                      "listed, not exported:\n  ${missing_text}\n"
                      "exported, not listed:\n  ${unexpected_text}")
endif()
