// Whether a job's request to the printer is still wanted: the HTTP client asks it in every wait
// (at least every quarter second), so a job deleted, restarted or whose printer goes away ends
// its request within a look at the job; the port's time-outs bound the waits meanwhile.
#pragma once

#include <cstdint>

#include "httpcli/httpcli.h"
#include "plugins/frame/job_watch.h"

namespace ipp {

class JobWanted {
public:
    // How soon a request of a job that has gone is given up.
    enum class Patience {
        kNone,       // at once: the printer has not got the whole document
        kForAnswer,  // the whole document went out: the printer's answer (with the job's URI,
                     // to cancel it there) is waited for a while first
    };

    // While it lives, the requests of the calling thread ask `watch` (null: always wanted) and
    // wait at most `stallMs` without progress and `answerMs` for an answer (0 keeps the
    // client's default).
    JobWanted(frame::JobWatch* watch, Patience patience, DWORD stallMs, DWORD answerMs);
    ~JobWanted();
    JobWanted(const JobWanted&) = delete;
    JobWanted& operator=(const JobWanted&) = delete;

private:
    static BOOL check(void* self);
    bool wanted();

    frame::JobWatch* watch_;
    Patience patience_;
    uint64_t nextLookMs_ = 0;    // the job is looked at again from then (a look asks the spooler)
    uint64_t goneSinceMs_ = 0;   // when the job was first seen gone (0: not yet)
    bool givenUp_ = false;
    HttpStillWanted previous_{};
    HttpTimeouts previousTimeouts_{};
};

}  // namespace ipp
