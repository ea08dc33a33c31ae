// The thread that looks at a job while one of its requests waits on the printer.
#include "plugins/ipp/ipp_guard.h"

#include <chrono>

#include "plugins/ipp/ipp_call.h"
#include "win/windows.h"

namespace ipp {

namespace {

// How often the job is looked at while a request waits: a look is one question to the spooler.
constexpr auto kLookEvery = std::chrono::milliseconds(250);
// How long a printer that has the whole document may take to answer after its job has gone
// (its answer names the job, which is then cancelled there).
constexpr uint64_t kAnswerGraceMs = 10000;

}  // namespace

JobGuard::Scope::Scope(JobGuard& guard, frame::JobWatch& watch, HttpRequestIdentifier* request,
                       Patience patience)
    : guard_(guard) {
    if (!request) return;
    std::lock_guard l(guard.lock_);
    guard.request_ = request;
    guard.watch_ = &watch;
    guard.patience_ = patience;
    guard.goneSinceMs_ = 0;
    if (!guard.thread_.joinable() && !guard.stopping_)
        guard.thread_ = std::thread([&guard] { guard.run(); });
    else if (guard.idle_)
        guard.wake_.notify_all();
}

JobGuard::Scope::~Scope() {
    // Waits for a look in progress: the watch and the request are the caller's again after it.
    std::unique_lock l(guard_.lock_);
    guard_.request_ = nullptr;
    guard_.watch_ = nullptr;
    guard_.lookDone_.wait(l, [this] { return !guard_.looking_; });
}

JobGuard::~JobGuard() {
    stop();
}

void JobGuard::stop() {
    {
        std::lock_guard l(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void JobGuard::run() {
    std::unique_lock l(lock_);
    while (!stopping_) {
        if (!request_) {
            idle_ = true;
            wake_.wait(l);
            idle_ = false;
            continue;
        }
        // Requests come and go with every block: they do not hurry the next look.
        wake_.wait_for(l, kLookEvery);
        if (stopping_ || !request_) continue;
        // The look asks the spooler, which is never done under the guard's lock; the request and
        // the watch stay as they are until the look is over (the scope waits for it).
        frame::JobWatch* watch = watch_;
        looking_ = true;
        l.unlock();
        bool gone = watch->gone();
        l.lock();
        looking_ = false;
        lookDone_.notify_all();
        if (!gone || !request_) continue;
        uint64_t now = GetTickCount64();
        if (goneSinceMs_ == 0) goneSinceMs_ = now;
        if (patience_ == Patience::kForAnswer && now - goneSinceMs_ < kAnswerGraceMs) continue;
        abandonRequest(request_);
        request_ = nullptr;
        watch_ = nullptr;
    }
}

}  // namespace ipp
