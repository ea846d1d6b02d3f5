// The asynchronous-request record: a mutex and condition variable behind the record's event.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>

#include "OLOverlapped.h"

namespace {

struct Event {
    std::mutex lock;
    std::condition_variable completed;
};

Event* EventOf(OL_OVERLAPPED* record) {
    return static_cast<Event*>(record->event);
}

// Every prepared record's event, for fork(): each event's lock is taken before the fork and
// released on both sides after it; in the child, where the parent's waiters do not exist, each
// condition variable is made anew (one that counts a waiter nobody is would hold up its next
// notification).
struct Events {
    std::mutex lock;
    std::set<Event*> live;
};

Events& AllEvents() {
    static Events* events = new Events; // outlives every static destructor
    return *events;
}

void PrepareFork() {
    Events& events = AllEvents();
    events.lock.lock();
    for (Event* event : events.live)
        event->lock.lock();
}

void ReleaseInParent() {
    Events& events = AllEvents();
    for (Event* event : events.live)
        event->lock.unlock();
    events.lock.unlock();
}

void ReleaseInChild() {
    Events& events = AllEvents();
    for (Event* event : events.live) {
        new (&event->completed) std::condition_variable;
        event->lock.unlock();
    }
    events.lock.unlock();
}

[[maybe_unused]] const int kForkHandled =
    pthread_atfork(PrepareFork, ReleaseInParent, ReleaseInChild);

} // namespace

extern "C" {

OL_OVERLAPPED_API int OL_OverlappedInit(OL_OVERLAPPED* record) {
    if (record == nullptr) return 1;
    auto* event = new (std::nothrow) Event;
    record->event = event;
    record->pending = 0;
    record->result = 0;
    record->bytesTransferred = 0;
    if (event == nullptr) return 1;
    std::lock_guard<std::mutex> guard(AllEvents().lock);
    AllEvents().live.insert(event);
    return 0;
}

OL_OVERLAPPED_API void OL_OverlappedDestroy(OL_OVERLAPPED* record) {
    if (record == nullptr) return;
    Event* event = EventOf(record);
    if (event != nullptr) {
        std::lock_guard<std::mutex> guard(AllEvents().lock);
        AllEvents().live.erase(event);
    }
    delete event;
    record->event = nullptr;
}

OL_OVERLAPPED_API void OL_OverlappedStart(OL_OVERLAPPED* record) {
    Event* event = EventOf(record);
    std::lock_guard<std::mutex> guard(event->lock);
    record->pending = 1;
    record->result = 0;
    record->bytesTransferred = 0;
}

OL_OVERLAPPED_API void OL_OverlappedComplete(OL_OVERLAPPED* record, int32_t result,
                                             uint32_t bytesTransferred) {
    Event* event = EventOf(record);
    // Woken under the lock: a waiter that sees the completion may destroy the record at once,
    // so the event must not be touched once the lock is released.
    std::lock_guard<std::mutex> guard(event->lock);
    record->result = result;
    record->bytesTransferred = bytesTransferred;
    record->pending = 0;
    event->completed.notify_all();
}

OL_OVERLAPPED_API int OL_OverlappedWait(OL_OVERLAPPED* record, int32_t timeoutMs) {
    Event* event = EventOf(record);
    std::unique_lock<std::mutex> guard(event->lock);
    auto done = [record] { return record->pending == 0; };
    if (timeoutMs < 0) {
        event->completed.wait(guard, done);
        return 1;
    }
    return event->completed.wait_for(guard, std::chrono::milliseconds(timeoutMs), done) ? 1 : 0;
}

OL_OVERLAPPED_API int OL_OverlappedIsComplete(OL_OVERLAPPED* record) {
    Event* event = EventOf(record);
    std::lock_guard<std::mutex> guard(event->lock);
    return record->pending == 0 ? 1 : 0;
}

} // extern "C"
