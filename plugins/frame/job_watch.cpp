// The job check, the system clock, and the spooler's and the prompt service's side of a transfer.
#include "plugins/frame/job_watch.h"

#include <algorithm>
#include <chrono>

#include "plugins/frame/plugin_frame.h"
#include "portkit/spooler_queries.h"
#include "portkit/utility.h"
#include "spooler/winspool.h"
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

bool SpoolerJobWatch::gone() {
    DWORD job = 0, printer = 0;
    if (GetJobStatus(printer_, jobId_, &job) &&
        (job & (JOB_STATUS_DELETING | JOB_STATUS_DELETED | JOB_STATUS_RESTART)))
        return true;
    return GetPrinterStatus(printer_, &printer) && (printer & PRINTER_STATUS_PENDING_DELETION);
}

bool SpoolerJobWatch::paused() {
    DWORD job = 0;
    return GetJobStatus(printer_, jobId_, &job) && (job & JOB_STATUS_PAUSED);
}

int MessageBoxAsker::ask(UINT textId, UINT type) {
    char text[512] = {};
    LoadStringA(resourceModule(), textId, text, sizeof text);
    return MessageBoxA(nullptr, text, CmGetWindowCaption(),
                       type | MB_ICONWARNING | MB_SETFOREGROUND | MB_TASKMODAL | MB_DEFBUTTON1);
}

}  // namespace frame
