// The job watcher. One polling thread per loaded plug-in, started by the first job watched. The
// list is guarded by one mutex that is never held across a network call: a round copies what it
// polls, polls without the lock, and then applies what it learned to the jobs still listed.
#include "plugins/ipp/ipp_watcher.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "plugins/ipp/ipp_call.h"
#include "plugins/ipp/ipp_monitor.h"
#include "portkit/job_map.h"
#include "win/windows.h"

namespace ipp {

namespace {

using ippwire::IppTableId;

// The IPP job states that are final: a job that reaches one of them is no longer watched.
constexpr DWORD kStateCanceled = 7, kStateAborted = 8, kStateCompleted = 9;
// A profile section is read up to this size.
constexpr DWORD kSectionMax = 32767;

// Copied by value into a polling round, so a poll works on its own copy while the list changes.
// The copy finds its way back to the list through `serial`.
struct WatchedJob {
    DWORD cookie;  // the port, found again through it (it may be gone)
    std::string portName;
    DWORD printerId;
    DWORD jobId;  // the spooler's job (0 when it is not known, after a restart)
    std::string uri;
    DWORD state = 0;
    std::string reason;
    uint64_t serial;  // which entry of the list this is
};

// What one poll learned.
struct Poll {
    bool keep = false;
    DWORD state = 0;
    std::string reason;
    bool answered = false;  // state and reason are new
};

// The state shared by the polling thread, the spooler's calls and the cancel command. `lock`
// guards it, except for `profile`, which is set once under its own once-flag.
struct Watcher {
    // Destroying a std::thread that is still joinable ends the process, so the thread is joined
    // here if stopWatcher has not already taken it.
    ~Watcher() {
        {
            // Set under the lock so that the thread cannot test the flag, miss the notification
            // and then go to sleep.
            std::lock_guard guard(lock);
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }
    std::mutex lock;
    std::condition_variable wake;
    std::list<WatchedJob> jobs;
    // Counts from 1; a job that is not in the list yet carries 0.
    uint64_t nextSerial = 1;
    DWORD intervalMs = 10000;
    bool stopping = false;
    std::thread thread;
    std::string profile;  // chosen on first use
    // What the printers last said of each job, for "portwise jobs": the watched ones and the
    // last ones that ended, newest last.
    struct Seen {
        DWORD jobId;
        std::string port, uri, reason;
        DWORD state;
        bool watched;
    };
    std::list<Seen> seen;
};

// Bounds the ended jobs in `seen`; watched ones are not counted against it.
constexpr size_t kSeenEndedKept = 64;

// Records a poll's outcome and rewrites the state file (called with the lock held).
void recordSeen(Watcher& w, const WatchedJob& job, DWORD state, const std::string& reason,
                bool watched) {
    // The old entry for the same URI goes first, so each job appears once and moves to the newest
    // end.
    w.seen.remove_if([&](const Watcher::Seen& s) { return s.uri == job.uri; });
    w.seen.push_back({job.jobId, job.portName, job.uri, reason, state, watched});
    size_t ended = 0;
    for (const auto& s : w.seen) ended += s.watched ? 0 : 1;
    // Runs from the oldest entry and drops ended jobs only until the limit holds: with 65 ended
    // jobs, the oldest of them goes and the watched ones stay.
    for (auto it = w.seen.begin(); ended > kSeenEndedKept && it != w.seen.end();) {
        if (!it->watched) {
            it = w.seen.erase(it);
            --ended;
        } else {
            ++it;
        }
    }
    std::string text;
    for (const auto& s : w.seen)
        text += std::to_string(s.jobId) + "\t" + s.port + "\t" + s.uri + "\t" +
                std::to_string(s.state) + "\t" + s.reason + "\t" + (s.watched ? "1" : "0") + "\n";
    std::string path = winplat::stateFolder() + "/ipp-jobs";
    // The text is written beside the real file and renamed over it, so a reader finds either the
    // old list or the new one, not half of one.
    std::string temporary = path + ".new";
    if (FILE* f = std::fopen(temporary.c_str(), "w")) {
        bool whole = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // Buffered text may reach the disk only at the close, so a failed close counts as a failed
        // write and the old file is left in place.
        whole = std::fclose(f) == 0 && whole;
        if (whole) std::rename(temporary.c_str(), path.c_str());
    }
}

Watcher& watcher() {
    static Watcher w;  // destroyed when the plug-in is unloaded, after stopWatcher()
    return w;
}

// "IPPPORT.INI" beside the plug-in; in the state folder when that folder cannot be written.
std::string chooseProfile() {
    char module[MAX_PATH] = {};
    std::string folder;
    if (GetModuleFileNameA(frame::pluginModule(), module, sizeof module)) {
        folder = winplat::toNativePath(module);
        size_t slash = folder.rfind('/');
        folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    }
    if (!folder.empty() && access(folder.c_str(), W_OK) == 0)
        return winplat::toWindowsPath(folder + "/IPPPORT.INI");
    std::string kept = winplat::toWindowsPath(winplat::stateFolder() + "/IPPPORT.INI");
    winplat::logLine(kPluginProtocol.name, "the plug-in's folder " +
                                               (folder.empty() ? std::string("(unknown)") : folder) +
                                               " cannot be written; the watched jobs are kept in " +
                                               winplat::toNativePath(kept));
    return kept;
}

// Does not take the watcher's lock, because several callers already hold it and std::mutex cannot
// be locked twice by one thread; the once-flag keeps the first choice safe between threads.
const std::string& profile() {
    Watcher& w = watcher();
    static std::once_flag chosen;
    std::call_once(chosen, [&] { w.profile = chooseProfile(); });
    return w.profile;
}

// The keys and values of a port's section (each line split at its first "=").
std::vector<std::pair<std::string, std::string>> readSection(const std::string& port) {
    // Zero-filled and one byte longer than the size passed on, so the last string ends with a NUL
    // even when the section fills the buffer.
    std::vector<char> buffer(kSectionMax + 1);
    DWORD n = GetPrivateProfileSectionA(port.c_str(), buffer.data(), kSectionMax,
                                        profile().c_str());
    std::vector<std::pair<std::string, std::string>> entries;
    // The section arrives as NUL-terminated lines, one after the other: "index=2" is seven
    // characters, so the next line starts at offset 8.
    for (DWORD at = 0; at < n && buffer[at];) {
        std::string line(buffer.data() + at);
        at += static_cast<DWORD>(line.size()) + 1;
        // Splitting at the first "=" keeps a URI whole that has an "=" of its own. Lines without
        // one are skipped.
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        entries.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return entries;
}

// "index" holds the last number given out, and removing a job does not lower it, so keys are not
// reused while the section exists. With index=2 the new job becomes item003 and index becomes 3.
// Callers hold the watcher's lock, since this reads and then writes.
void addProfileEntry(const std::string& port, const std::string& uri) {
    UINT index = GetPrivateProfileIntA(port.c_str(), "index", 0, profile().c_str()) + 1;
    char key[16];
    std::snprintf(key, sizeof key, "item%03u", index);
    WritePrivateProfileStringA(port.c_str(), "index", std::to_string(index).c_str(),
                               profile().c_str());
    WritePrivateProfileStringA(port.c_str(), key, uri.c_str(), profile().c_str());
}

void removeProfileEntry(const std::string& port, const std::string& uri) {
    for (const auto& [key, value] : readSection(port)) {
        if (strncasecmp(key.c_str(), "item", 4) == 0 && strcasecmp(value.c_str(), uri.c_str()) == 0) {
            // A null value deletes the key. Only the first match goes, and "index" stays as it is.
            WritePrivateProfileStringA(port.c_str(), key.c_str(), nullptr, profile().c_str());
            return;
        }
    }
}

// One Get-Job-Attributes for the job, with the port's current settings, and its publication to
// the status monitor (also after a failed poll). `monitor`: the channel to use; a new one when
// null.
Poll pollJob(const WatchedJob& job, IppMonIntf* monitor) {
    // Starts from the last known state and reason, which are what a job keeps when its port object
    // cannot be found.
    Poll poll;
    poll.state = job.state;
    poll.reason = job.reason;
    Settings settings;
    std::string user, viewer;
    // A port object that is gone is not asked about: its jobs wait for it.
    if (!withPort(job.cookie, [&](IppContext& port) {
            // Only the copying happens under the port's lock; the request afterwards works on the
            // copies and can take its time.
            std::lock_guard guard(port.settingsLock);
            settings = port.settings;
            user = port.user;
            viewer = port.viewerPath;
        })) {
        poll.keep = true;
        return poll;
    }
    auto call = makeCall(kGetJobAttributes, settings, job.uri, user, HTTP_MODE_CONTENT_LENGTH,
                         job.cookie);
    requestAttributes(*call, {"job-state", "job-state-reasons"});
    int result = runWithoutDocument(*call);
    // Once the printer is asked, the old state no longer counts. An answer without a job-state
    // leaves 0, which is not final, so the job stays watched.
    poll.state = 0;
    if (succeeded(result, *call)) {
        for (const IppJobRecord* r = call->reply.jobs; r; r = r->next) {
            if (const IppValue* state = attribute(&r->attributes, IppTableId::JobResponse,
                                                  "job-state"))
                poll.state = static_cast<DWORD>(state->integer);
            if (const IppValue* reason = attribute(&r->attributes, IppTableId::JobResponse,
                                                   "job-state-reasons"))
                poll.reason = cutUtf8(textOf(reason), 127);
        }
        poll.keep = poll.state != kStateCanceled && poll.state != kStateAborted &&
                    poll.state != kStateCompleted;
    } else if (result == IPPWIRE_OK &&
               (call->reply.status == IPP_STATUS_CLIENT_ERROR_NOT_FOUND ||
                call->reply.status == IPP_STATUS_CLIENT_ERROR_GONE)) {
        // A job the printer no longer knows is published with 1030 (not found) or 1031 (gone) in
        // place of a job state. `keep` stays false, which ends the watch.
        poll.state = call->reply.status == IPP_STATUS_CLIENT_ERROR_NOT_FOUND ? 1030 : 1031;
        poll.reason = "Job not found";
    } else if (result != IPPWIRE_OK && call->reply.http.code == 404) {
        // A plain HTTP 404 is treated like IPP's own "not found".
        poll.state = 1030;
        poll.reason = "Job not found";
    } else {
        // Any other failure also leaves `keep` false, so a single failed poll ends the watch, and
        // the log line holds the cause.
        winplat::logLine(kPluginProtocol.name, "port " + job.portName + ": the state of " +
                                                   job.uri + " could not be read (" +
                                                   failureReason(result, *call, job.uri) +
                                                   "); the job is no longer watched");
    }
    // Declared outside the block below so that the channel lives until the record has been posted.
    std::unique_ptr<IppMonIntf> own;
    if (!monitor && !viewer.empty()) {
        own = std::make_unique<IppMonIntf>();
        if (own->InitInterfaceEx(viewer.c_str())) monitor = own.get();
    }
    if (monitor) {
        monitor->ExecuteViewer(1);
        monitor->PostIppRecord(kMsgIppJobState, job.printerId, job.jobId, job.uri, poll.state,
                               poll.reason, job.portName);
    }
    return poll;
}

// Holds the lock all the time except while it waits or asks a printer. It ends only when
// `stopping` is set.
void pollingThread() {
    Watcher& w = watcher();
    std::unique_lock guard(w.lock);
    for (;;) {
        // Sleeps without a time-out while nothing is watched; watchJob's notification wakes it.
        w.wake.wait(guard, [&] { return w.stopping || !w.jobs.empty(); });
        if (w.stopping) return;
        DWORD interval = w.intervalMs;
        // Only `stopping` cuts this wait short: a job added meanwhile waits for the round to
        // begin. A changed interval counts from the next wait on.
        if (w.wake.wait_for(guard, std::chrono::milliseconds(interval),
                            [&] { return w.stopping; }))
            return;
        // A round: what to poll is copied; the list may change while the printers are asked.
        std::vector<WatchedJob> round(w.jobs.begin(), w.jobs.end());
        for (const WatchedJob& job : round) {
            if (w.stopping) return;
            guard.unlock();
            Poll poll = pollJob(job, nullptr);
            guard.lock();
            // Matched by serial and not by URI: a job taken off the list and watched again is a
            // new entry, and an old answer must not be applied to it.
            auto listed = std::find_if(w.jobs.begin(), w.jobs.end(), [&](const WatchedJob& j) {
                return j.serial == job.serial;
            });
            if (listed == w.jobs.end()) continue;  // its port was deleted meanwhile
            listed->state = poll.state;
            listed->reason = poll.reason;
            recordSeen(w, *listed, poll.state, poll.reason, poll.keep);
            if (!poll.keep) {
                // The profile entry goes first, because erasing the job makes `listed` invalid.
                removeProfileEntry(listed->portName, listed->uri);
                w.jobs.erase(listed);
            }
        }
    }
}

void startThread() {
    Watcher& w = watcher();
    // Makes the test and the start one step, so two jobs watched at once cannot start two threads.
    // The new thread waits for this lock before it does anything.
    std::lock_guard guard(w.lock);
    if (!w.thread.joinable() && !w.stopping) w.thread = std::thread(pollingThread);
}

}  // namespace

std::string profilePath() {
    return profile();
}

// Polls once on the calling thread before listing the job, so the status monitor hears of it at
// once. Returns false, and keeps nothing in the profile, when that poll already ends the watch or
// the watcher is stopping.
bool watchJob(IppContext& port, DWORD printerId, DWORD jobId, const std::string& jobUri) {
    WatchedJob job{cookieOf(port), port.portName(), printerId, jobId, cutUtf8(jobUri, 1024),
                   0, "", 0};
    // Runs without the lock, since it waits for the printer; `stopping` is therefore looked at
    // only afterwards.
    Poll first = pollJob(job, static_cast<IppMonIntf*>(port.job.monitor()));
    job.state = first.state;
    job.reason = first.reason;
    Watcher& w = watcher();
    {
        std::lock_guard guard(w.lock);
        recordSeen(w, job, first.state, first.reason, first.keep && !w.stopping);
        if (!first.keep || w.stopping) return false;
        job.serial = w.nextSerial++;
        w.jobs.push_back(job);
        // Written under the same lock as the list entry, so the polling thread cannot end the job
        // between the two and leave its URI in the profile.
        addProfileEntry(job.portName, job.uri);
    }
    w.wake.notify_all();
    startThread();
    return true;
}

void setWatchInterval(DWORD seconds) {
    Watcher& w = watcher();
    std::lock_guard guard(w.lock);
    // At least one second: an interval of 0 becomes 1000 ms, as the thread would otherwise poll
    // without a pause.
    w.intervalMs = std::max<DWORD>(seconds, 1) * 1000;
}

// Polls each kept job once on the calling thread, so it can take as long as the printer's answers
// do. Printer and job numbers are passed as 0 because the profile keeps only URIs.
void restoreWatchedJobs(IppContext& port) {
    std::vector<std::string> uris;
    for (const auto& [key, value] : readSection(port.portName()))
        if (strncasecmp(key.c_str(), "item", 4) == 0 && !value.empty()) uris.push_back(value);
    if (uris.empty()) return;
    // Null for the key deletes the whole section, which is why the URIs were collected first.
    // watchJob then writes back the jobs still alive, numbered afresh: item003 and item007 become
    // item001 and item002.
    WritePrivateProfileStringA(port.portName().c_str(), nullptr, nullptr, profile().c_str());
    for (const std::string& uri : uris) watchJob(port, 0, 0, uri);
}

// Forgets the jobs in memory only. Their profile entries stay, so restoreWatchedJobs can take them
// up again. A poll under way finds its serial gone and drops its result.
void letGoOfPort(IppContext& port) {
    Watcher& w = watcher();
    std::lock_guard guard(w.lock);
    w.jobs.remove_if([&](const WatchedJob& j) { return j.cookie == port.cookie; });
}

size_t watchedJobsOf(const IppContext& port) {
    Watcher& w = watcher();
    std::lock_guard guard(w.lock);
    return static_cast<size_t>(std::count_if(w.jobs.begin(), w.jobs.end(), [&](const WatchedJob& j) {
        return j.cookie == port.cookie;
    }));
}

// Unlike letGoOfPort, this also deletes the port's profile section, so the jobs do not come back
// at the next start.
void removeWatchedJobs(IppContext& port) {
    Watcher& w = watcher();
    std::lock_guard guard(w.lock);
    w.jobs.remove_if([&](const WatchedJob& j) { return j.cookie == port.cookie; });
    WritePrivateProfileStringA(port.portName().c_str(), nullptr, nullptr, profile().c_str());
}

// `which` is the spooler's job number or the exact job URI; a job restored from the profile has no
// number and is found by its URI alone. When the printer does not cancel, `reason` says why and
// the job stays watched.
DWORD cancelWatchedJob(const std::string& portName, const std::string& which, std::string& uri,
                       std::string& reason) {
    Watcher& w = watcher();
    WatchedJob job{};
    {
        std::lock_guard guard(w.lock);
        auto found = std::find_if(w.jobs.begin(), w.jobs.end(), [&](const WatchedJob& j) {
            return strcasecmp(j.portName.c_str(), portName.c_str()) == 0 &&
                   ((j.jobId != 0 && std::to_string(j.jobId) == which) || j.uri == which);
        });
        if (found == w.jobs.end()) return ERROR_NOT_FOUND;
        job = *found;
    }
    // Set before the printer is asked, so the caller can name the job after a failure too.
    uri = job.uri;
    Settings settings;
    std::string user;
    if (!withPort(job.cookie, [&](IppContext& port) {
            std::lock_guard guard(port.settingsLock);
            settings = port.settings;
            user = port.user;
        }))
        return ERROR_NOT_FOUND;
    auto call = makeCall(kCancelJob, settings, job.uri, user, HTTP_MODE_CONTENT_LENGTH, job.cookie);
    int result = runWithoutDocument(*call);
    bool cancelled = succeeded(result, *call);
    if (!cancelled) reason = failureReason(result, *call, job.uri);
    winplat::logLine(kPluginProtocol.name,
                     "job " + std::to_string(job.jobId) + ", port " + job.portName +
                         ": Cancel-Job at the printer for " + job.uri + " " +
                         (cancelled ? "done" : "failed: " + reason));
    if (!cancelled) return ERROR_BAD_NET_RESP;
    std::lock_guard guard(w.lock);
    // Looked up again because the lock was free during the request: the polling thread may have
    // ended the job, or its port may have been let go.
    auto listed = std::find_if(w.jobs.begin(), w.jobs.end(),
                               [&](const WatchedJob& j) { return j.serial == job.serial; });
    if (listed != w.jobs.end()) {
        recordSeen(w, *listed, kStateCanceled, "cancelled by the user", false);
        removeProfileEntry(listed->portName, listed->uri);
        w.jobs.erase(listed);
    }
    return ERROR_SUCCESS;
}

void stopWatcher() {
    Watcher& w = watcher();
    std::thread thread;
    {
        std::lock_guard guard(w.lock);
        w.stopping = true;
        // The thread is moved out under the lock but joined without it, because it needs the lock
        // itself to see `stopping` and return. The join lasts until a request under way has ended.
        thread = std::move(w.thread);
    }
    w.wake.notify_all();
    if (thread.joinable()) thread.join();
    std::lock_guard guard(w.lock);
    // Only the list is emptied; the profile keeps the URIs for the next start.
    w.jobs.clear();
    w.stopping = false;  // a plug-in loaded again starts afresh
}

}  // namespace ipp
