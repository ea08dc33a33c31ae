// A job on a port: its resources, its status in the spooler and its end.
#include "plugins/frame/port_job.h"

#include <cstdio>
#include <ctime>
#include <new>
#include <vector>

#include "plugins/frame/plugin_frame.h"
#include "portkit/error_text.h"
#include "portkit/job_map.h"
#include "portkit/mon_intf.h"
#include "portkit/nsapi.h"
#include "portkit/socket.h"
#include "portkit/spooler_queries.h"
#include "portkit/utility.h"
#include "spooler/winspool.h"
#include "win/windows.h"

namespace frame {

namespace {

// The spooler may not take the printer yet while it sets the job up: a minute's worth of tries.
constexpr int kOpenPrinterAttempts = 60;
constexpr DWORD kOpenPrinterPauseMs = 2000;
// Texts of every plug-in's resources that the frame uses.
constexpr UINT kTextTimeout = 330, kTextClosed = 331, kTextNextTry = 332, kTextPrintsDirectly = 335,
               kTextNotAJob = 336, kTextStoppedReading = 339;
// The error text of a report is at most this long.
constexpr size_t kMaxReportText = 256;

}  // namespace

// The three codes of the frame's own take their text from the resources. Any other code, or one
// whose resource text is empty, gets the text of CCmSockErr, and failing that the bare number, as
// in "error 1234".
std::string failureText(DWORD code, const std::string& peer) {
    std::string text = code == kTimeoutCode          ? resourceText(kTextTimeout)
                       : code == kClosedCode         ? resourceText(kTextClosed)
                       : code == kStoppedReadingCode ? resourceText(kTextStoppedReading)
                                                     : std::string();
    if (text.empty()) {
        CCmSockErr error;
        const char* found = error.ErrCodeToString(static_cast<int>(code));
        text = found ? found : "error " + std::to_string(code);
    }
    // One sentence with the printer after it: the text's own full stop and line end go.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    // With the peer "lab1", a text "Timed out.\r\n" has by now lost its tail and comes out as
    // "Timed out (lab1)".
    return peer.empty() ? text : text + " (" + peer + ")";
}

std::string reportText(DWORD code, const std::string& address, const std::string& peer) {
    // The frame's own codes have texts of the plug-in's own; the printer is not asked about them.
    if (code == kTimeoutCode || code == kClosedCode || code == kStoppedReadingCode)
        return failureText(code, peer);
    char text[kMaxReportText + 1] = {};
    int length =
        CmErrorCnvToString(code, address.empty() ? nullptr : address.c_str(), text, sizeof text);
    // Without a text from the printer or the system the report falls back on the same wording as
    // the status line, so it is never left without a reason.
    if (length <= 0) return failureText(code, peer);
    std::string found(text, static_cast<size_t>(length));
    while (!found.empty() && (found.back() == '\n' || found.back() == '\r' || found.back() == '.'))
        found.pop_back();
    return peer.empty() ? found : found + " (" + peer + ")";
}

// A status query that fails counts as "not gone", so a spooler that gives no answer for a moment
// does not end a transfer. A restarted job counts as gone too, because the current transfer must
// stop for it; letGo() tells the two cases apart afterwards.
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

// Blocks the calling thread until someone answers. The first button is the default, which under
// the retry rules is the one that stops.
int MessageBoxAsker::ask(UINT textId, UINT type) {
    return MessageBoxA(nullptr, resourceText(textId).c_str(), CmGetWindowCaption(),
                       type | MB_ICONWARNING | MB_SETFOREGROUND | MB_TASKMODAL | MB_DEFBUTTON1);
}

PortJob::~PortJob() {
    // release() only destroys the link, so the abort comes first: a document cut off here must not
    // look finished to the printer.
    if (link_) link_->abort();
    release();
}

bool PortJob::begin(const std::string& viewerPath, PortHandleRecord* record,
                    std::atomic<int>& busy) {
    if (link_) link_->abort();
    // Has to run before busy_ is replaced below: a previous job still in kSending is taken off the
    // counter it was added to, not off the new one.
    release();
    busy_ = &busy;
    record_ = record;
    jobId_ = record->jobId;
    largestSize_ = 0;
    shownStatus_.clear();
    lastError_.clear();
    phase_ = Phase::kStarted;
    monitor_ = makeMonitor ? makeMonitor() : new (std::nothrow) CMonIntf;
    // A channel that cannot be initialised is treated like none at all: monitor_ stays null, and
    // announce() and post() then do nothing, while the job itself still prints.
    if (monitor_ && !monitor_->InitInterfaceEx(viewerPath.c_str())) {
        delete monitor_;
        monitor_ = nullptr;
    }
    for (int attempt = 0; attempt < kOpenPrinterAttempts && !printer_; ++attempt) {
        if (!OpenPrinterA(record->printerName, &printer_, nullptr)) {
            printer_ = nullptr;
            Sleep(kOpenPrinterPauseMs);
        }
    }
    // On this path watch_ was not made, so watch() must not be called after begin() returned
    // false. The channel to the status monitor stays until release().
    if (!printer_) return false;
    watch_ = std::make_unique<SpoolerJobWatch>(printer_, jobId_);
    return true;
}

std::string PortJob::whyNotServed() const {
    BYTE info[4096];
    DWORD needed = 0;
    // Attributes are part of the level 5 information. When this query fails, the decision rests on
    // the job test below alone.
    if (GetPrinterA(printer_, 5, info, sizeof info, &needed) &&
        (reinterpret_cast<PRINTER_INFO_5A*>(info)->Attributes & PRINTER_ATTRIBUTE_DIRECT))
        return resourceText(kTextPrintsDirectly);
    return IsTrueJob(printer_, jobId_) ? std::string() : resourceText(kTextNotAJob);
}

// The job is entered in the map before the start message goes out, since the message itself
// carries only the printer's id and not the job's.
void PortJob::announce() {
    if (!monitor_) return;
    monitor_->ExecuteViewer(1);
    monitor_->SetJobInfoToMap(printer_, record_->printerId, jobId_, nullptr);
    monitor_->HandleMessagePost(kMsgJobStart, record_->printerId);
}

void PortJob::startSending() {
    // Only the first call for a job counts: a second one finds kSending and leaves the counter
    // alone, so one job adds at most one to it.
    if (phase_ != Phase::kStarted) return;
    phase_ = Phase::kSending;
    if (busy_) ++*busy_;
}

// Counts down only from kSending and does not change the phase itself. Both callers, end() and
// release(), set another phase right after it, which keeps a job from being counted down twice.
void PortJob::notBusy() {
    if (phase_ == Phase::kSending && busy_) --*busy_;
}

TcpLink& PortJob::link(SocketLibrary& sockets) {
    if (!link_) link_ = std::make_unique<TcpLink>(sockets);
    return *link_;
}

// With 1000 seen so far, 1500 sent and 1200 reported by the spooler, the size becomes 1500 and the
// result is true; the same call again gives false. The size never shrinks, and a failed query
// leaves the other two values to decide.
bool PortJob::grow(uint64_t atLeast) {
    DWORD size = GetJobSize(printer_, jobId_);
    uint64_t largest = std::max(largestSize_, atLeast);
    if (size != CM_JOB_SIZE_FAILED) largest = std::max<uint64_t>(largest, size);
    bool grew = largest > largestSize_;
    largestSize_ = largest;
    return grew;
}

void PortJob::post(UINT message, LPARAM value) {
    if (monitor_ && record_) monitor_->MessagePost(message, record_->printerId, value);
}

void PortJob::tellHook(DWORD status) {
    CNsapi* hook = accountingHook();
    if (hook && hook->IsEnableNsapi() && record_) hook->EndDocPort(record_->portIdentity, status);
}

void PortJob::setStatusText(const std::string& text, bool error) {
    if (!printer_ || text == shownStatus_) return;
    shownStatus_ = text;
    BYTE buffer[4096];
    DWORD needed = 0;
    // The job's whole record is read first because SetJobA at level 1 takes a whole record: the
    // fields not changed below go back as they came.
    if (!GetJobA(printer_, jobId_, 1, buffer, sizeof buffer, &needed)) return;
    auto* info = reinterpret_cast<JOB_INFO_1A*>(buffer);
    // Borrowed, not copied: `text` has to live until SetJobA has returned.
    info->pStatus = const_cast<LPSTR>(text.c_str());
    info->Status = error ? (info->Status | JOB_STATUS_ERROR) : (info->Status & ~JOB_STATUS_ERROR);
    info->Position = 0;  // no move in the queue
    SetJobA(printer_, jobId_, 1, buffer, 0);
}

void PortJob::showStatus(UINT textId) {
    setStatusText(resourceText(textId), false);
}

void PortJob::log(const std::string& text) const {
    // The link names the printer once it has an address; before that, or for a job without a link,
    // the name given to setPeer() is used, else "-".
    std::string printer = link_ && !link_->address().empty() ? link_->peer()
                          : !peer_.empty()                     ? peer_
                                                               : std::string("-");
    winplat::logLine(kPluginProtocol.name,
                     "job " + std::to_string(jobId_) + ", port " +
                         (record_ && record_->portName ? record_->portName : "-") + ", printer " +
                         printer + ": " + text);
}

void PortJob::showError(UINT textId, const std::string& reason, uint64_t nextTryMs) {
    // Kept for startOver(), which logs it as the cause.
    lastError_ = reason;
    std::string text = resourceText(textId) + ": " + reason;
    if (nextTryMs > 0) {
        // Rounded up to whole seconds, so the time shown is not earlier than the try: 1500 ms
        // gives (1500 + 999) / 1000 = 2 seconds.
        std::time_t at = std::time(nullptr) + static_cast<std::time_t>((nextTryMs + 999) / 1000);
        std::tm local{};
        localtime_r(&at, &local);
        char clock[16], line[128];
        std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
        std::snprintf(line, sizeof line, resourceText(kTextNextTry).c_str(), clock);
        text += ". " + std::string(line);
        log("retry after: " + reason + "; next try at " + clock);
    } else {
        log("waiting after: " + reason);
    }
    setStatusText(text, true);
}

void PortJob::mail(const MailSettings& settings, const std::string& text) {
    if (!settings.enableMail || text.empty()) return;
    // The details follow on lines of their own.
    std::string firstLine = text.back() == '\n' ? text : text + "\n";
    CCmSockErr report(firstLine.c_str());
    report.AddPrinterInfo(printer_);
    report.AddJobInfo(printer_, jobId_);
    CmMailSend(&settings, report);  // fire and forget
}

void PortJob::mailOnce(const MailSettings& settings, DWORD code,
                       const std::function<std::string()>& text) {
    if (!settings.enableMail) return;
    // begin() leaves this list alone on purpose of the rule "once per job": a job that starts over
    // keeps its id and so its reported codes, and only another id empties the list.
    if (mailedJob_ != jobId_) {
        mailedJob_ = jobId_;
        mailedCodes_.clear();
    }
    for (DWORD mailed : mailedCodes_)
        if (mailed == code) return;
    mailedCodes_.push_back(code);
    mail(settings, text());
}

// The common part of all ends. The connection is settled first, then the status monitor and the
// hook are told, and notBusy() must run before the phase changes, as it looks for kSending.
// Callers check active() beforehand, so nothing is told twice.
void PortJob::end(DWORD monitorResult, DWORD hookStatus, bool whole) {
    if (link_ && whole)
        link_->close();
    else if (link_)
        link_->abort();
    post(kMsgTransferEnded, static_cast<LPARAM>(monitorResult));
    tellHook(hookStatus);
    notBusy();
    phase_ = Phase::kEnded;
}

void PortJob::succeed() {
    if (!active()) return;
    end(0, kTallyJobSent, true);
    if (!printer_) return;
    // Sent first, then cancelled: the spooler hears that the data reached the printer before the
    // job is taken out of the queue.
    SetJobA(printer_, jobId_, 0, nullptr, JOB_CONTROL_SENT_TO_PRINTER);
    SetJobA(printer_, jobId_, 0, nullptr, JOB_CONTROL_CANCEL);
}

void PortJob::fail(const std::string& reason) {
    if (!active()) return;
    log("failed: " + reason + "; the job leaves the queue");
    end(1, kTallyJobFailed, false);
    if (!printer_) return;
    // Forces the write below: setStatusText() skips a text equal to the last one shown.
    shownStatus_.clear();
    setStatusText(reason, true);
    SetJobA(printer_, jobId_, 0, nullptr, JOB_CONTROL_CANCEL);
}

void PortJob::drop() {
    if (!active()) return;
    log("the job or its printer is being deleted; the transfer ends");
    end(1, kTallyJobFailed, false);
    if (printer_) SetJobA(printer_, jobId_, 0, nullptr, JOB_CONTROL_CANCEL);
}

void PortJob::startOver() {
    if (!active()) return;
    log("the job starts over from its first byte" +
        (lastError_.empty() ? std::string() : " after: " + lastError_));
    end(1, kTallyJobRestarted, false);
    if (printer_) SetJobA(printer_, jobId_, 0, nullptr, JOB_CONTROL_RESTART);
}

// Restarted and not being deleted means that the spooler already has the job to send again, so no
// control command is given: a cancel would remove it. Everything else, a failed status query
// included, goes to drop().
void PortJob::letGo() {
    DWORD status = 0;
    if (GetJobStatus(printer_, jobId_, &status) && (status & JOB_STATUS_RESTART) &&
        !(status & (JOB_STATUS_DELETING | JOB_STATUS_DELETED))) {
        if (active()) {
            log("the job was restarted; the transfer ends");
            end(1, kTallyJobRestarted, false);
        }
        return;
    }
    drop();
}

// The watch holds the printer handle and so goes before the handle is closed. Pointers are nulled
// and the phase becomes kIdle, which makes a second call harmless.
void PortJob::release() {
    notBusy();
    link_.reset();
    watch_.reset();
    if (printer_) ClosePrinter(printer_);
    printer_ = nullptr;
    delete monitor_;
    monitor_ = nullptr;
    phase_ = Phase::kIdle;
}

}  // namespace frame
