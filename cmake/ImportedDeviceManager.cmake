# OLDeviceManager for the Microsoft-ABI cross build: an imported DLL whose import library is made
# from OLDeviceManager.def with llvm-dlltool. The DLL itself comes from the mingw-w64 build
# (windows-x64-mingw.cmake); any device manager exporting the three functions may replace it.
set(_olv_implib ${CMAKE_BINARY_DIR}/lib/OLDeviceManager.lib)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
add_custom_command(
  OUTPUT ${_olv_implib}
  COMMAND ${OLV_DLLTOOL} -m ${OLV_DLLTOOL_MACHINE} -d ${CMAKE_CURRENT_LIST_DIR}/OLDeviceManager.def
          -l ${_olv_implib}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/OLDeviceManager.def
  COMMENT "Import library of OLDeviceManager.dll"
  VERBATIM)
add_custom_target(olv_device_manager_implib DEPENDS ${_olv_implib})

add_library(OLDeviceManager SHARED IMPORTED GLOBAL)
set_target_properties(OLDeviceManager PROPERTIES
  IMPORTED_IMPLIB ${_olv_implib}
  IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/bin/OLDeviceManager.dll
  INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/include)
add_dependencies(OLDeviceManager olv_device_manager_implib)
