// The API version and the module's sample exports.
#include "OLVantraApi.h"

OLVANTRA_API int nOLVantraApi = 0;

OLVANTRA_API int fnOLVantraApi(void) {
    return 42;
}

COLVantraApi::COLVantraApi(void) {}

COLVantraApi& COLVantraApi::operator=(const COLVantraApi&) {
    return *this;
}

// Reports version 1.1; the session is not examined.
OLVANTRA_API unsigned char OL_VTGetApiVersion(void*, _sOL_VT_API_VERSION* version) {
    if (version == nullptr) return 0;
    version->majorVersion = 1;
    version->minorVersion = 1;
    return 1;
}
