// The receiver interfaces as the platform's device-interface list (SetupAPI) names them: the
// device path, the friendly name and the description, in the order the library counts them.
#ifndef OLVT_INTERFACES_H
#define OLVT_INTERFACES_H

#include "common.h"

namespace olvt {

// One entry per present interface: {"path", "friendlyName", "description"}, null where the
// platform has none.
json InterfaceNames();

} // namespace olvt

#endif
