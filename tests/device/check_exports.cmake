# libOLVantraApi exports device access under type-decorated (C++) names, and nothing internal.
#   cmake -DNM=... -DLIBRARY=... -P this
execute_process(COMMAND ${NM} -DC --defined-only ${LIBRARY} OUTPUT_VARIABLE demangled
                RESULT_VARIABLE rc)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE raw)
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

set(expected
  "COLVantraApi::COLVantraApi()"
  "COLVantraApi::operator=(COLVantraApi const&)"
  "nOLVantraApi"
  "fnOLVantraApi()"
  "OL_VTGetInterfaceNumber(unsigned char*)"
  "OL_VTOpenInterfaceSession(unsigned char, void**)"
  "OL_VTCloseInterfaceSession(void*)"
  "OL_VTResetInterface(void*)"
  "OL_VTLockDevice(void*, eDeviceLockGroup)"
  "OL_VTUnlockDevice(void*)"
  "OL_VTDownloadFirmware(void*, unsigned char*, unsigned int, unsigned int, unsigned int*, void (*)(void*, unsigned int, unsigned char, unsigned int), unsigned int)"
  "OL_VTDownloadStatus(void*, unsigned int, unsigned int*)"
  "OL_VTGetApiVersion(void*, _sOL_VT_API_VERSION*)"
  "OL_VTActivateNdisDriver(unsigned int, int)"
  "OL_VTReadNvram(void*, unsigned char, unsigned char, unsigned char, unsigned char*, unsigned char*)"
  "OL_VTWriteNvram(void*, unsigned char, unsigned char, unsigned char, unsigned char*)")
set(missing)
foreach(name IN LISTS expected)
  list(FIND names "${name}" at)
  if(at EQUAL -1)
    list(APPEND missing "${name}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "not exported from ${LIBRARY}:\n  ${text}")
endif()

# Functions go out under their decorated names only, never as plain C names.
foreach(name OL_VTGetInterfaceNumber OL_VTActivateNdisDriver OL_VTReadNvram OL_VTWriteNvram)
  if(raw MATCHES " ${name}\n")
    message(FATAL_ERROR "${name} is exported with C linkage")
  endif()
endforeach()
# Internal operations stay hidden.
foreach(name IN LISTS names)
  if(name MATCHES "^olv::")
    message(FATAL_ERROR "internal symbol exported: ${name}")
  endif()
endforeach()
