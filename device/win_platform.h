// The Windows SetupAPI and registry calls of device discovery and NDIS activation: the real ones
// on Windows, the stand-in of platform/ elsewhere.
#ifndef OLVANTRA_DEVICE_WIN_PLATFORM_H
#define OLVANTRA_DEVICE_WIN_PLATFORM_H

#if defined(_WIN32)
#include <windows.h>
#include <setupapi.h>
#else
#include "platform/setupapi_standin.h"
#endif

#endif
