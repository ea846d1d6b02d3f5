# Read by ctest with the tests' list: the virtual card stays in-process for every test unless the
# caller chose otherwise. Tests run in parallel; a shared card service would mix their cards. A
# test about the service makes a service of its own (support/private_service.h).
if(NOT DEFINED ENV{OLVANTRA_VCARD_SERVICE})
  set(ENV{OLVANTRA_VCARD_SERVICE} off)
endif()
