// How "print --wait" and "job resume|restart --wait" show a job on its way: one line redrawn in
// place on a terminal, plain lines now and then otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>

#include "spooler/winspool.h"
#include "win/windows.h"

namespace portwise {

enum class Phase {
    kSpooling,   // the document is being written to the spooler
    kSending,    // the port takes it
    kAtPrinter,  // all of it went out; the job ends once the port is done with it
    kWaiting,    // queued, paused or waiting for the port's next try
};

struct JobProgress {
    Phase phase = Phase::kWaiting;
    uint64_t done = 0;   // bytes of this phase
    uint64_t total = 0;  // of the job; 0 for an empty job
    std::string status;  // the job's status text: what the port is doing or waits for
};

// "sending  45%  4.5/10.0 MB  12.3 MB/s  0:01 left"; the rate and time left only when
// `bytesPerSecond` is above 0, the status text after the rest.
std::string progressText(const JobProgress& progress, double bytesPerSecond);

// "3/3 bytes", "4.5/10.0 KB" or "4.5/10.0 MB", in the unit the total calls for; sizeText the
// same for one amount.
std::string amountText(uint64_t done, uint64_t total);
std::string sizeText(uint64_t bytes);

// "1:05" or "1:02:03".
std::string durationText(double seconds);

class ProgressReporter {
public:
    using Clock = std::chrono::steady_clock;
    // Lines go to `out`, prefixed with "job N: "; `terminal`: redrawn in place.
    ProgressReporter(std::FILE* out, bool terminal, DWORD job);
    void update(const JobProgress& progress, Clock::time_point now = Clock::now());
    // Ends the progress with `summary` as its last line.
    void finish(const std::string& summary);
    // Takes the progress line off a terminal before another message is printed.
    void clear();
    // Bytes per second of the current phase over the last seconds; 0 while unknown.
    double rate() const;
    // Since when the port takes the job, and how many bytes it took by now.
    std::optional<Clock::time_point> sendingSince() const { return sendingSince_; }
    uint64_t sent() const { return sent_; }

private:
    void print(const std::string& text);

    std::FILE* out_;
    bool terminal_;
    std::string prefix_;
    std::optional<JobProgress> last_;
    Clock::time_point lastLine_{};
    size_t shownWidth_ = 0;
    std::deque<std::pair<Clock::time_point, uint64_t>> samples_;
    std::optional<Clock::time_point> sendingSince_;
    uint64_t sent_ = 0;
};

// A job the spooler could not begin on its port is held: paused and in error, not printing.
// Its reason then (the status text, or a general one); else nothing.
std::optional<std::string> heldReason(DWORD status, const std::string& statusText);

}  // namespace portwise
