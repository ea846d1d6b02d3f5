// The module-wide smart-card state: one copy per loaded module, shared by every session and
// reader number, zero when the module is loaded, not guarded by a lock (the application makes
// one smart-card call at a time).
#ifndef OLVANTRA_SMARTCARD_STATE_H
#define OLVANTRA_SMARTCARD_STATE_H

#include "OLVantraApi.h"

namespace olv {

// 1 while the last position query found no card in position.
extern unsigned char bCardAbsent;
// The last value read or accepted for each exchanged reader parameter (param1 and param6 are
// not exchanged and stay 0).
extern sOL_SmartCardReaderParameters sParameterCache;
// The interpretation of the last answer-to-reset.
extern sOL_SmartCardProperties sAtrProperties;
// 1 when the last power-on's answer-to-reset was accepted.
extern unsigned char bAtrValid;

// Test-only (not exported): back to the load-time state.
void ResetSmartCardState();

} // namespace olv

#endif
