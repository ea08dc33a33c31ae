// Runs the SNMP side's main context on the test's own thread: its messages and timers are
// dispatched while the test waits for something the callbacks do.
#pragma once

#include <chrono>
#include <functional>

#include "win/window.h"

namespace snmp_tests {

// Dispatches messages until `done` holds or `limitMs` passed; whether `done` held.
inline bool pumpUntil(const std::function<bool()>& done, int limitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        if (done()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        MsgWaitForMultipleObjects(
            0, nullptr, FALSE, static_cast<DWORD>(std::min<long>(left.count(), 50)), QS_ALLINPUT);
    }
}

inline void pumpFor(int milliseconds) {
    pumpUntil([] { return false; }, milliseconds);
}

}  // namespace snmp_tests
