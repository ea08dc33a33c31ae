// Tick timers on the main context, and one-shot timers on the thread that starts them.
#include <map>
#include <mutex>

#include "snmp/taskrt/internal.h"
#include "snmp/taskrt/tick_table.h"
#include "win/system.h"

namespace taskrt {
namespace {

struct OneShot {
    bool active;
    AUSRVC_TIMERPROC callback;
    ULONG_PTR userValue;
    DWORD owner;  // the thread whose loop fires it
};

struct OneShotTable {
    std::mutex lock;
    std::map<UINT_PTR, OneShot> timers;
};

OneShotTable& oneShots() {
    static auto* t = new OneShotTable;
    return *t;
}

void CALLBACK oneShotFired(HWND, UINT, UINT_PTR timerId, DWORD) {
    KillTimer(nullptr, timerId);
    OneShot fired{};
    {
        auto& t = oneShots();
        std::lock_guard guard(t.lock);
        auto it = t.timers.find(timerId);
        if (it == t.timers.end()) return;
        fired = it->second;
        t.timers.erase(it);
    }
    if (fired.active) fired.callback(timerId, fired.userValue);
}

}  // namespace

void dropThreadTimers(DWORD threadId) {
    auto& t = oneShots();
    std::lock_guard guard(t.lock);
    for (auto it = t.timers.begin(); it != t.timers.end();) {
        if (it->second.owner != threadId) {
            ++it;
            continue;
        }
        KillTimer(nullptr, it->first);
        it = t.timers.erase(it);
    }
}

}  // namespace taskrt

using namespace taskrt;

extern "C" {

LONG AuSrvcTimerSet(WORD* timerId, DWORD milliseconds, AUSRVC_TIMERPROC callback,
                    ULONG_PTR userValue) {
    auto table = mainTickTable();
    return table && table->set(timerId, milliseconds, callback, userValue) ? 0 : AUSRVC_FAILURE;
}

LONG AuSrvcTimerKill(DWORD timerId) {
    auto table = mainTickTable();
    return table && table->kill(timerId) ? 0 : AUSRVC_FAILURE;
}

LONG AuSrvcTimerMessageProc(UINT message, WPARAM, LPARAM) {
    if (message != AUSRVC_WM_TICK) return 0;
    auto table = mainTickTable();
    if (!table) return 0;
    // Tick callbacks run on the main context only.
    if (onMainContext()) table->tick();
    return 1;
}

LONG AuSrvcTimerStart(UINT_PTR* timerId, DWORD milliseconds, AUSRVC_TIMERPROC callback,
                      ULONG_PTR userValue) {
    if (!timerId || !callback) return AUSRVC_FAILURE;
    auto& t = oneShots();
    std::lock_guard guard(t.lock);  // the timer fires on this thread, after this
    UINT_PTR id = SetTimer(nullptr, 0, milliseconds, oneShotFired);
    if (!id) return AUSRVC_FAILURE;
    t.timers[id] = OneShot{true, callback, userValue, GetCurrentThreadId()};
    *timerId = id;
    return 0;
}

LONG AuSrvcTimerStop(UINT_PTR timerId) {
    auto& t = oneShots();
    std::lock_guard guard(t.lock);
    auto it = t.timers.find(timerId);
    if (it == t.timers.end()) return AUSRVC_FAILURE;
    if (KillTimer(nullptr, timerId)) {
        t.timers.erase(it);
    } else {
        // Only the owner thread can kill its timer: the entry stays, inactive, until the timer
        // fires and its expiry removes it without calling anything.
        it->second.active = false;
    }
    return 0;
}

}  // extern "C"
