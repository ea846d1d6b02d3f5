/*
 * Defines the four smart-card globals with zero values; a global added here also needs its line in
 * ResetSmartCardState.
 */
#include "smartcard/state.h"

namespace olv {

unsigned char bCardAbsent = 0;
sOL_SmartCardReaderParameters sParameterCache = {};
sOL_SmartCardProperties sAtrProperties = {};
unsigned char bAtrValid = 0;

void ResetSmartCardState() {
    bCardAbsent = 0;
    sParameterCache = sOL_SmartCardReaderParameters{};
    sAtrProperties = sOL_SmartCardProperties{};
    bAtrValid = 0;
}

} // namespace olv
