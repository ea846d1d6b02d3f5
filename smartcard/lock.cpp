// The driver's access lock on a reader. Access-lock command input: 0 reader, 1 lock byte
// (1 lock, 0 unlock); no output.
#include "smartcard/internal.h"

namespace olv {
namespace {

unsigned char SendLock(void* handle, unsigned char reader, unsigned char lock) {
    LocalBlock<2> block;
    block.put().u8(reader).u8(lock);
    return Send(handle, code::kSmartCardLock, In(block));
}

} // namespace
} // namespace olv

unsigned char OL_LockSmartCardAccess(void* session, unsigned char reader) {
    return olv::SendLock(session, reader, 1);
}

unsigned char OL_UnlockSmartCardAccess(void* session, unsigned char reader) {
    return olv::SendLock(session, reader, 0);
}
