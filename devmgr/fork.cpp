// fork() while other threads are inside the device manager: every lock of the device manager,
// the virtual card and the trace is taken before the fork, in the order the code takes them
// (the session table, then the card's, then the trace's), and released on both sides after it,
// so that the child finds no lock held by a thread it does not have and can open sessions and
// send commands at once. The platform stand-in's locks have handlers of their own
// (platform/overlapped.cpp, platform/setupapi_standin.cpp), run after these in the child.
#if !defined(_WIN32)
#include <pthread.h>

#include "vcard/card.h"

namespace oldm {

void LockSessionsForFork();      // devmgr/device_manager.cpp
void UnlockSessionsInParent();   //
void RenewSessionsLockInChild(); //
void LockTraceForFork();         // devmgr/trace.cpp
void UnlockTraceAfterFork();     //

namespace {

void Prepare() {
    LockSessionsForFork();
    vcard::LockForFork();
    LockTraceForFork();
}

void ReleaseInParent() {
    UnlockTraceAfterFork();
    vcard::UnlockAfterFork();
    UnlockSessionsInParent();
}

void ReleaseInChild() {
    UnlockTraceAfterFork();
    vcard::UnlockAfterFork();
    RenewSessionsLockInChild();
}

[[maybe_unused]] const int kRegistered = pthread_atfork(Prepare, ReleaseInParent, ReleaseInChild);

} // namespace
} // namespace oldm
#endif
