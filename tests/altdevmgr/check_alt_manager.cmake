# The unchanged library build sends its commands to another device manager put first on
# LD_LIBRARY_PATH. The library finds its device manager through RUNPATH, which LD_LIBRARY_PATH
# overrides (RPATH would not be).
#   cmake -DREADELF=... -DAPI_LIBRARY=... -DCLIENT=... -DALT_DIR=... -DLOG=... -P this
execute_process(COMMAND ${READELF} -d ${API_LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${API_LIBRARY}")
endif()
if(NOT dynamic MATCHES "\\(RUNPATH\\)" OR dynamic MATCHES "\\(RPATH\\)")
  message(FATAL_ERROR "${API_LIBRARY} must carry RUNPATH, not RPATH:\n${dynamic}")
endif()
if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libOLDeviceManager\\.so\\.1\\]")
  message(FATAL_ERROR "${API_LIBRARY} does not need libOLDeviceManager.so.1:\n${dynamic}")
endif()

# Without the override the library's own device manager is used: nothing reaches the log.
file(REMOVE ${LOG})
execute_process(COMMAND ${CMAKE_COMMAND} -E env OLVANTRA_DEVICES= OLV_ALT_DM_LOG=${LOG}
                        ${CLIENT} OUTPUT_QUIET ERROR_QUIET)
if(EXISTS ${LOG})
  message(FATAL_ERROR "the replacement device manager was used without LD_LIBRARY_PATH")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${ALT_DIR} OLVANTRA_DEVICES=
                        OLV_ALT_DM_LOG=${LOG} ${CLIENT}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "client failed (${rc}): ${out}${err}")
endif()
file(READ ${LOG} log)
set(expected "open \\\\?\\root#olvcard#0000#{51275229-0ed0-41f8-9b56-0d9395788723}
send session 0x222218 in=00 00 10 00 10 out=16 count=yes overlapped=null
close session
")
if(NOT log STREQUAL expected)
  message(FATAL_ERROR "the replacement device manager logged:\n${log}\nexpected:\n${expected}")
endif()
message(STATUS "replacement device manager received: ${log}")
