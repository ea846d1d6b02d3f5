# Installation and packages (docs/sdk.md). Included by the top CMakeLists.txt before its
# subdirectories, so that every folder's install() lines can use the GNUInstallDirs destinations
# and every program and library made afterwards gets the install RPATH. What needs all the
# targets (their install rules, the CMake package, olvantra.pc, CPack) runs once at the end of
# the top directory (olv_install_finish, deferred).
#
# To install a target of your own, add one line beside it, for example
#   install(TARGETS olvcardd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
#   install(FILES reader.conf DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/reader.conf.d)
# and add a library that applications link to OLV_EXPORTED_TARGETS below.
include(GNUInstallDirs)

# The public headers go to include/olvantra/ (applications include "OLVantraApi.h").
set(OLV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/olvantra)
set(OLV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/OLVantra)

# Programs find the libraries in the prefix's library folder, libraries find each other beside
# themselves, wherever the prefix is moved (relative to $ORIGIN).
if(NOT WIN32)
  file(RELATIVE_PATH _olv_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set(CMAKE_INSTALL_RPATH "$ORIGIN/${_olv_bin_to_lib};$ORIGIN")
endif()

# The libraries of the CMake package OLVantra, each imported as OLVantra::<name>.
set(OLV_EXPORTED_TARGETS OLVantraApi OLDeviceManager olvantra_platform)

function(olv_install_finish)
  if(OLV_WITHOUT_CXX_STDLIB)
    _olv_install_windows_sdk()
  elseif(NOT WIN32)
    _olv_install_linux()
  endif()
endfunction()

# The Linux libraries, headers, CMake package, pkg-config file and the Debian package.
function(_olv_install_linux)
  set_target_properties(olvantra_platform PROPERTIES EXPORT_NAME OLVantraPlatform)
  foreach(_target IN LISTS OLV_EXPORTED_TARGETS)
    # The build tree's include folders for the build, the installed one for applications.
    get_target_property(_dirs ${_target} INTERFACE_INCLUDE_DIRECTORIES)
    list(TRANSFORM _dirs REPLACE "^(.+)$" "$<BUILD_INTERFACE:\\1>")
    set_target_properties(${_target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                          "${_dirs};$<INSTALL_INTERFACE:${OLV_INSTALL_INCLUDEDIR}>")
  endforeach()
  install(TARGETS ${OLV_EXPORTED_TARGETS} EXPORT OLVantraTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(_inc ${PROJECT_SOURCE_DIR}/include)
  install(FILES ${_inc}/OLVantraApi.h ${_inc}/OLOverlapped.h ${_inc}/OLDeviceManager.h
                ${_inc}/OLDeviceManagerTest.h ${_inc}/OLVirtualCard.h
          DESTINATION ${OLV_INSTALL_INCLUDEDIR})

  install(EXPORT OLVantraTargets NAMESPACE OLVantra:: DESTINATION ${OLV_INSTALL_CMAKEDIR})
  include(CMakePackageConfigHelpers)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OLVantraConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/OLVantraConfig.cmake
                                INSTALL_DESTINATION ${OLV_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/OLVantraConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/OLVantraConfig.cmake
                ${PROJECT_BINARY_DIR}/OLVantraConfigVersion.cmake
          DESTINATION ${OLV_INSTALL_CMAKEDIR})

  # pkg-config: the prefix relative to the file's own folder, so that the installed tree can be
  # moved (and cmake --install --prefix gives a working file).
  set(_pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH _pc_to_prefix ${CMAKE_INSTALL_PREFIX}/${_pcdir} ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" _pc_to_prefix "${_pc_to_prefix}")
  set(OLV_PC_PREFIX "\${pcfiledir}/${_pc_to_prefix}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/olvantra.pc.in ${PROJECT_BINARY_DIR}/olvantra.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/olvantra.pc DESTINATION ${_pcdir})

  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
          FILES_MATCHING PATTERN "*.md")
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # The Debian package: its dependencies are the Debian packages of the libraries it links
  # (dpkg-shlibdeps reads them from the ELF files: libdvbcsa, libdvbpsi, the C++ runtime).
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME olvantra)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  _olv_cpack_common()
endfunction()

# The Windows SDK zip of the Microsoft-ABI build: OLVantraApi.dll, its import library and
# program database, OLDeviceManager.dll of the mingw-w64 build of the same architecture, the
# header and a short README. The import library of OLDeviceManager.dll stays out: applications
# call the API only.
function(_olv_install_windows_sdk)
  install(TARGETS OLVantraApi RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
  install(FILES $<TARGET_PDB_FILE:OLVantraApi> DESTINATION bin)
  if(OLV_DEVICE_MANAGER_DLL)
    install(FILES ${OLV_DEVICE_MANAGER_DLL} DESTINATION bin)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/include/OLVantraApi.h DESTINATION include)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/sdk-README.txt DESTINATION . RENAME README.txt)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  set(CPACK_PACKAGE_NAME OLVantraApi)
  _olv_cpack_common()
endfunction()

macro(_olv_cpack_common)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_VENDOR "OLVantraApi project")
  set(CPACK_PACKAGE_CONTACT "OLVantraApi project")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "Receiver-card API library with a stand-in device manager, the virtual card and olvt")
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
  include(CPack)
endmacro()

cmake_language(DEFER CALL olv_install_finish)
