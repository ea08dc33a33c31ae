// Gives up a job's IPP request that waits on the printer once the job has gone (deleted,
// restarted, its printer deleted): a printer that stops reading or never answers holds a job the
// user has given up no longer than a look at the job takes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "httpcli/httpcli.h"
#include "plugins/frame/job_watch.h"

namespace ipp {

class JobGuard {
public:
    // How soon a request waiting while its job has gone is given up.
    enum class Patience {
        kNone,       // at once: the printer has not got the whole document
        kForAnswer,  // the whole document went out: the printer's answer (with the job's URI,
                     // to cancel it there) is waited for a while first
    };

    JobGuard() = default;
    ~JobGuard();
    JobGuard(const JobGuard&) = delete;
    JobGuard& operator=(const JobGuard&) = delete;

    // While it lives, `request` (the job's request, on the caller's thread) is given up when
    // `watch` says the job has gone. The guard's thread starts on first use.
    class Scope {
    public:
        Scope(JobGuard& guard, frame::JobWatch& watch, HttpRequestIdentifier* request,
              Patience patience);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        JobGuard& guard_;
    };

    // Stops and joins the thread (the port is going away).
    void stop();

private:
    void run();

    std::mutex lock_;
    std::condition_variable wake_;
    // The request waiting now, null between requests; what is known of it.
    HttpRequestIdentifier* request_ = nullptr;
    frame::JobWatch* watch_ = nullptr;
    Patience patience_ = Patience::kNone;
    uint64_t goneSinceMs_ = 0;  // when its job was first seen gone (0: not yet)
    bool stopping_ = false;
    bool idle_ = false;     // the thread waits for a request, not for its next look
    bool looking_ = false;  // the thread asks the spooler about the job, without the lock
    std::condition_variable lookDone_;
    std::thread thread_;
};

}  // namespace ipp
