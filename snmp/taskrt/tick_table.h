// The tick table: 256 one-shot timers counted in 200 ms ticks, driven by the main context.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "snmp/taskrt/taskrt.h"

namespace taskrt {

class TickTable {
public:
    static constexpr int kSlots = 256;
    static constexpr DWORD kTickMs = 200;

    // Takes the first free slot for `milliseconds` / 200 + 1 ticks; false when the arguments are
    // zero or all slots are in use.
    bool set(WORD* timerId, DWORD milliseconds, AUSRVC_TIMERPROC callback, ULONG_PTR userValue);
    // Frees the slot whose id has the low 16 bits of `timerId`; false for 0 or an unknown id.
    bool kill(DWORD timerId);
    // One tick: counts every pending slot down and calls those that reach 0, outside the lock.
    void tick();

private:
    struct Slot {
        WORD id;  // 0: free
        DWORD ticks;
        AUSRVC_TIMERPROC callback;
        ULONG_PTR userValue;
        uint32_t setInWalk;  // the walk that was running when the slot was set, else 0
    };
    bool idInUse(WORD id) const;

    std::mutex lock_;
    std::array<Slot, kSlots> slots_{};
    int active_ = 0;
    WORD nextId_ = 1;
    uint32_t walk_ = 0;  // number of the walk in progress (0: none)
    uint32_t walks_ = 0;
    int walkPos_ = 0;   // slots below this index are done in the walk in progress
    int walkSeen_ = 0;  // pending slots the walk has seen
};

}  // namespace taskrt
