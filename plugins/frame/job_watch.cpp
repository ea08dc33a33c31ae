// The job check and the system clock.
#include "plugins/frame/job_watch.h"

#include <algorithm>
#include <chrono>

#include "win/windows.h"

namespace frame {

namespace {

// How often a paused job is looked at again.
constexpr DWORD kPausedLookMs = 2000;
// How often a sleeping transfer looks at its job, so that a cancellation ends it promptly.
constexpr DWORD kWatchStepMs = 250;

class SystemClock : public Clock {
public:
    uint64_t nowMs() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    void sleepMs(DWORD ms) override { Sleep(ms); }
};

}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

bool waitWhilePaused(JobWatch& watch, Clock& clock) {
    for (;;) {
        if (watch.gone()) return false;
        if (!watch.paused()) return true;
        clock.sleepMs(kPausedLookMs);
    }
}

bool sleepWatching(uint64_t ms, JobWatch& watch, Clock& clock) {
    for (uint64_t end = clock.nowMs() + ms;;) {
        if (watch.gone()) return false;
        uint64_t now = clock.nowMs();
        if (now >= end) return true;
        clock.sleepMs(static_cast<DWORD>(std::min<uint64_t>(end - now, kWatchStepMs)));
    }
}

}  // namespace frame
