// The tick table's slots, ids and walk.
#include "snmp/taskrt/tick_table.h"

namespace taskrt {

bool TickTable::idInUse(WORD id) const {
    for (const Slot& s : slots_)
        if (s.id == id) return true;
    return false;
}

bool TickTable::set(WORD* timerId, DWORD milliseconds, AUSRVC_TIMERPROC callback,
                    ULONG_PTR userValue) {
    if (!timerId || !milliseconds || !callback) return false;
    std::lock_guard guard(lock_);
    if (active_ == kSlots) return false;
    Slot* slot = nullptr;
    for (Slot& s : slots_)
        if (s.id == 0) {
            slot = &s;
            break;
        }
    // Ids run 1 to 0xFFFF and wrap to 1; an id a slot still holds is passed over, so that a kill
    // never hits a timer other than the one its caller set.
    WORD id;
    do {
        id = nextId_;
        nextId_ = nextId_ == 0xFFFF ? 1 : static_cast<WORD>(nextId_ + 1);
    } while (idInUse(id));
    *slot = Slot{id, milliseconds / kTickMs + 1, callback, userValue, walk_};
    ++active_;
    if (walk_ && slot - slots_.data() < walkPos_) ++walkSeen_;  // behind the walk: seen
    *timerId = id;
    return true;
}

bool TickTable::kill(DWORD timerId) {
    WORD id = static_cast<WORD>(timerId & 0xFFFF);
    if (id == 0) return false;
    std::lock_guard guard(lock_);
    for (int i = 0; i < kSlots; ++i)
        if (slots_[i].id == id) {
            slots_[i] = Slot{};
            --active_;
            if (walk_ && i < walkPos_) --walkSeen_;
            return true;
        }
    return false;
}

void TickTable::tick() {
    std::unique_lock guard(lock_);
    if (walk_) return;  // a callback that pumps messages: its tick counts in the next walk
    uint32_t walk = walk_ = ++walks_ == 0 ? ++walks_ : walks_;
    // The walk stops once every pending slot has been seen. Slots behind the walk's position
    // count as seen, also when a callback sets or kills them.
    walkSeen_ = 0;
    for (walkPos_ = 0; walkPos_ < kSlots && walkSeen_ < active_;) {
        Slot& s = slots_[walkPos_++];
        if (s.id == 0) continue;
        ++walkSeen_;
        // A slot set by a callback of this walk waits for the next tick, wherever it lies.
        if (s.setInWalk == walk || --s.ticks != 0) continue;
        Slot fired = s;
        s = Slot{};
        --active_;
        --walkSeen_;
        guard.unlock();
        fired.callback(fired.id, fired.userValue);
        guard.lock();
    }
    walk_ = 0;
}

}  // namespace taskrt
