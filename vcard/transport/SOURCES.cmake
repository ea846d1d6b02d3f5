# The virtual card's transport, a static library linked into OLDeviceManager (and into its unit
# tests). DVB-CSA comes from libdvbcsa (Debian: libdvbcsa-dev).
find_path(DVBCSA_INCLUDE_DIR dvbcsa/dvbcsa.h)
find_library(DVBCSA_LIBRARY dvbcsa)
if(NOT DVBCSA_INCLUDE_DIR OR NOT DVBCSA_LIBRARY)
  message(FATAL_ERROR "The virtual card needs libdvbcsa (Debian package libdvbcsa-dev)")
endif()

add_library(olv_vcard_transport STATIC
  ${CMAKE_CURRENT_LIST_DIR}/transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/descramblers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/generator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/psi.cpp)
target_include_directories(olv_vcard_transport PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include
                           PRIVATE ${DVBCSA_INCLUDE_DIR})
target_link_libraries(olv_vcard_transport PUBLIC ${DVBCSA_LIBRARY} olvantra_platform)
target_link_libraries(OLDeviceManager PRIVATE olv_vcard_transport)
