// The test hook of the file replacement (platform/file_replace.h), one for the whole process:
// the device table's writes here and the virtual card's NVRAM in the device manager read it.
#include "platform/file_replace.h"

namespace olvp {

OLVP_ReplaceHook replaceHook = nullptr;

} // namespace olvp

OLVP_API void OLVP_TestSetReplaceHook(OLVP_ReplaceHook hook) {
    olvp::replaceHook = hook;
}
