// The still-wanted check of a job's requests, set for the job's thread while a request runs.
#include "plugins/ipp/ipp_wanted.h"

#include "plugins/ipp/ipp_call.h"
#include "win/windows.h"

namespace ipp {

namespace {

// How often the job is looked at while a request waits: a look is one question to the spooler,
// and the client asks far more often than that.
constexpr uint64_t kLookEveryMs = 250;
// How long a printer that has the whole document may take to answer after its job has gone
// (its answer names the job, which is then cancelled there).
constexpr uint64_t kAnswerGraceMs = 10000;

}  // namespace

JobWanted::JobWanted(frame::JobWatch* watch, Patience patience, DWORD stallMs, DWORD answerMs)
    : watch_(watch), patience_(patience) {
    previous_ = setStillWanted({&JobWanted::check, this});
    previousTimeouts_ = setTimeouts({stallMs, answerMs});
}

JobWanted::~JobWanted() {
    setStillWanted(previous_);
    setTimeouts(previousTimeouts_);
}

BOOL JobWanted::check(void* self) {
    return static_cast<JobWanted*>(self)->wanted() ? TRUE : FALSE;
}

bool JobWanted::wanted() {
    if (givenUp_) return false;
    if (!watch_) return true;
    uint64_t now = GetTickCount64();
    if (now < nextLookMs_) return true;
    nextLookMs_ = now + kLookEveryMs;
    if (!watch_->gone()) return true;
    if (goneSinceMs_ == 0) goneSinceMs_ = now;
    if (patience_ == Patience::kForAnswer && now - goneSinceMs_ < kAnswerGraceMs) return true;
    givenUp_ = true;
    return false;
}

}  // namespace ipp
