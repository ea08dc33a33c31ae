// One job on a port, from StartDocPort to its end: the job's printer handle and its channel to the
// status monitor, the connection that carries it, its status text in the spooler, and how it
// ends (sent, failed with its reason, or given back to the spooler to start over), each told once
// to the spooler, the status monitor and the accounting hook.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugins/frame/job_watch.h"
#include "plugins/frame/plugin_interface.h"
#include "plugins/frame/tcp_link.h"
#include "portkit/mail_settings.h"
#include "win/windows.h"

class CMonIntf;

namespace frame {

class PortJob {
public:
    enum class Phase {
        kIdle,     // no job on the port
        kStarted,  // StartDocPort took the job; nothing of it went out yet
        kSending,  // the document is on its way
        kEnded,    // it ended or went back to the spooler: nothing more goes out
    };

    PortJob() = default;
    ~PortJob();
    PortJob(const PortJob&) = delete;
    PortJob& operator=(const PortJob&) = delete;

    // StartDocPort's start: takes the job of `record`, makes the channel to the status monitor
    // (none when no status monitor is known) and opens the job's printer, with retries while the
    // spooler is not ready. `busy` counts the port's transfers in progress. False when the printer
    // cannot be opened.
    bool begin(const std::string& viewerPath, PortHandleRecord* record, std::atomic<int>& busy);
    // Why the port cannot serve the job (its printer prints directly, without spooling, or the
    // job is not a spooled job that is not being deleted); empty when it can.
    std::string whyNotServed() const;
    // Registers the job with the status monitor (2049).
    void announce();

    // Makes the job's channel to the status monitor; a plug-in with a channel of its own kind
    // sets it before begin().
    CMonIntf* (*makeMonitor)() = nullptr;
    // How the log names the printer when the job has no TCP link of the frame's (a URL).
    void setPeer(const std::string& peer) { peer_ = peer; }
    // The job's channel to the status monitor; null when there is none.
    CMonIntf* monitor() const { return monitor_; }

    Phase phase() const { return phase_; }
    // The transfer begins: the port is busy until the job ends.
    void startSending();
    // StartDocPort took it and it has not ended.
    bool active() const { return phase_ == Phase::kStarted || phase_ == Phase::kSending; }
    HANDLE printer() const { return printer_; }
    DWORD id() const { return jobId_; }
    JobWatch& watch() { return *watch_; }
    // The connection of this job, made on first use over the port's sockets library.
    TcpLink& link(SocketLibrary& sockets);
    bool hasLink() const { return link_ && link_->connected(); }

    // The largest size of the job seen so far: the spooler's size of it, or `atLeast` when more
    // went through already. True when it grew.
    bool grow(uint64_t atLeast);
    uint64_t largestSize() const { return largestSize_; }

    void post(UINT message, LPARAM value);
    void tellHook(DWORD status);
    // The job's status text: a resource string (the same one again costs nothing).
    void showStatus(UINT textId);
    // An error the transfer waits out: "<text>: <reason>", the time of the next try when there is
    // one (`nextTryMs` from now), and the job's error flag.
    void showError(UINT textId, const std::string& reason, uint64_t nextTryMs);
    // The error report by mail, when the port's settings ask for it (fire and forget).
    void mail(const MailSettings& settings, const std::string& text);
    // The same once per job and failure `code`: a failure that lasts through rounds of retries
    // and questions, or through the job's starting over, is reported the first time only.
    // `text` is asked for only when the report goes out.
    void mailOnce(const MailSettings& settings, DWORD code,
                  const std::function<std::string()>& text);

    // The ends of a job. Each tells the status monitor (2053) and the hook, and leaves the job in
    // the phase kEnded; all but succeed() abort a connection still open (a document that did not
    // finish never looks finished).
    // The printer took the job whole: a connection still open is closed normally, the spooler is
    // told so, and the job leaves the queue.
    void succeed();
    // The job failed: `reason` becomes its status text, and it leaves the queue.
    void fail(const std::string& reason);
    // The job was deleted or its printer is going away: it leaves the queue.
    void drop();
    // The spooler sends the job again from its first byte.
    void startOver();
    // The job went away while it was sent (deleted, restarted by someone, or its printer is
    // going away): dropped, or left to the spooler when it is to start over.
    void letGo();
    // Closes the printer and the channel to the status monitor; the job leaves the port.
    void release();

private:
    void end(DWORD monitorResult, DWORD hookStatus, bool whole);
    // One line in the spooler's log: the job, its port, the printer, and `text`.
    void log(const std::string& text) const;
    void setStatusText(const std::string& text, bool error);

    void notBusy();

    Phase phase_ = Phase::kIdle;
    std::atomic<int>* busy_ = nullptr;
    PortHandleRecord* record_ = nullptr;
    DWORD jobId_ = 0;
    HANDLE printer_ = nullptr;
    CMonIntf* monitor_ = nullptr;
    std::unique_ptr<JobWatch> watch_;
    std::unique_ptr<TcpLink> link_;
    uint64_t largestSize_ = 0;
    std::string shownStatus_;
    std::string lastError_;  // the failure the job last waited out
    std::string peer_;
    DWORD mailedJob_ = 0;  // the job the codes below were reported for
    std::vector<DWORD> mailedCodes_;
};

// A failure's reason for people: the text of `code` (the time-out and the printer's close have
// texts of the plug-in's own) and the printer it concerns.
std::string failureText(DWORD code, const std::string& peer);
// The text of a failure for the error report: the printer's own error state when the printer at
// `address` (dotted IPv4) reports one, else the system's text of `code`; the printer after it.
std::string reportText(DWORD code, const std::string& address, const std::string& peer);

}  // namespace frame
