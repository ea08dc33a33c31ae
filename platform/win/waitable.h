// Objects a thread can wait for, and the process-wide lock and signal behind every wait.
// Internal to the platform layer.
#pragma once

#include <condition_variable>
#include <mutex>

#include "win/handles.h"
#include "win/sync.h"

namespace winplat {

// All state of in-process waitable objects changes under this lock, and every change that may
// satisfy a wait is announced with notifyWaiters().
std::mutex& waitLock();
// Call with waitLock() held.
void notifyWaitersLocked();

class Waitable : public KernelObject {
public:
    // Takes the object for thread `tid` if it is signalled: WAIT_OBJECT_0, WAIT_ABANDONED for a
    // mutex whose owner ended holding it, else WAIT_TIMEOUT. Called with waitLock() held.
    virtual DWORD tryAcquire(DWORD tid) = 0;
    // Gives back what a successful tryAcquire took (for waits on all objects that fail halfway).
    virtual void undoAcquire(DWORD tid, DWORD how) = 0;
    // Objects whose state changes in other processes cannot signal our condition variable and are
    // polled while waited for.
    virtual bool changesElsewhere() const { return false; }
};

}  // namespace winplat
