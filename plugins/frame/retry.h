// How one step of a transfer retries after a failed attempt: the count of failures, one retry
// interval per attempt, and at the limit either going on without asking (RetryInfinity) or
// mailing the error and asking the user. Each protocol gives its rules as data and decides what
// going on means for it.
#pragma once

#include <cstdint>
#include <functional>

#include "plugins/frame/job_watch.h"
#include "win/windows.h"

namespace frame {

// "RetryInfinity" of the protocols that retry a connection: ask the user after "RetryCount"
// failed attempts, or keep trying without asking.
constexpr DWORD kRetryAsks = 0;
constexpr DWORD kRetryForever = 1;

struct RetryRules {
    DWORD allowed = 1;             // failed attempts that reach the limit (at least 1)
    bool infinity = false;         // at the limit, go on without asking
    DWORD intervalMs = 5000;       // the least time from the start of one attempt to the next
    UINT question = 0;             // asked at the limit without RetryInfinity; 0: the step fails
    UINT questionType = MB_YESNO;  // its buttons: the first (OK or Yes) stops, and is the default
};

enum class Retry {
    kAgain,  // below the limit: try the step again; one retry interval has passed
    kLimit,  // the limit, with RetryInfinity: the protocol's way of going on applies
    kGoOn,   // the limit, and the user chose to go on
    kStop,   // the user chose to stop, or the job went away
};

class RetryCounter {
public:
    // `atLimit` gets the error code each time the limit is reached, before the question or,
    // with RetryInfinity, before going on (the error mail, which the protocols send once per job
    // and failure: a job that retries for ever still tells its addressees once).
    RetryCounter(const RetryRules& rules, Clock& clock, JobWatch& watch, Asker& asker,
                 std::function<void(DWORD)> atLimit = {});

    // Counts a failed attempt that began at `beganMs` (the clock's time), after the job check.
    // Below the limit it sleeps what is left of one retry interval. At the limit the count
    // starts again.
    Retry failed(DWORD code, uint64_t beganMs);
    // Sleeps what is left of one retry interval after an attempt that began at `beganMs`; false
    // when the job went away meanwhile.
    bool restOfInterval(uint64_t beganMs);
    void reset() { failures_ = 0; }
    // The question changes as the transfer goes on (before and after data went out).
    void setQuestion(UINT question, UINT type) {
        rules_.question = question;
        rules_.questionType = type;
    }
    // A step of another kind has other rules; the count goes on.
    void setRules(const RetryRules& rules);
    DWORD failures() const { return failures_; }
    const RetryRules& rules() const { return rules_; }

private:
    RetryRules rules_;
    Clock& clock_;
    JobWatch& watch_;
    Asker& asker_;
    std::function<void(DWORD)> atLimit_;
    DWORD failures_ = 0;
};

}  // namespace frame
