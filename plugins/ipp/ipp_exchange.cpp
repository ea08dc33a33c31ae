// The IPP job's steps: the printer check, the Print-Job's head and blocks, its answer, the waits
// and the second printer, and Cancel-Job for a job that went away after the printer took it.
#include "plugins/ipp/ipp_exchange.h"

#include <algorithm>
#include <chrono>

#include "ippwire/ipp_table.h"
#include "plugins/frame/job_watch.h"
#include "plugins/ipp/ipp_monitor.h"
#include "plugins/ipp/ipp_watcher.h"
#include "portkit/job_map.h"
#include "portkit/spooler_queries.h"
#include "portkit/utility.h"
#include "spooler/winspool.h"
#include "win/windows.h"

namespace ipp {

namespace {

using frame::Clock;
using ippwire::IppTableId;

constexpr UINT kTextAccepting = 1308, kTextNoAnswer = 1309, kTextSpooling = 1317,
               kTextDeleting = 1328, kTextGrewBeyond = 1329, kTextSpoolFile = 1330,
               kTextNoPrinter = 1331, kTextBusy = 1332, kTextNotAccepting = 1349,
               kTextSizeUnknown = 1350, kTextTooLargeSized = 1352;
constexpr UINT kAskStopped = 1316, kAskGiveUp = 1318, kAskSecond = 1325, kAskBusySecond = 1326,
               kAskBusy = 1327;
// The printer check asks again after this pause; a printer busy this many times in a row makes
// the user decide.
constexpr DWORD kCheckPauseMs = 2000;
constexpr int kBusyAnswersBeforeAsking = 3;
// The spool file goes to the printer in pieces, each one a progress message for the status
// monitor: at most 1% of the document and what the printer takes in a quarter of a second, so that
// progress comes that often, but no smaller than kLeastSpoolPiece nor larger than kSpoolPiece
// (large pieces keep a fast printer's transfer at the speed of a copy).
constexpr size_t kSpoolPiece = 4u << 20, kLeastSpoolPiece = 64u << 10;
constexpr double kProgressEverySeconds = 0.25;
// Job and document names are cut to this many bytes (of UTF-8).
constexpr size_t kNameMax = 255;
// A sized request carries its length in 32 bits, with room for the encoded head.
constexpr uint64_t kSizedMax = 0xFFFFFFFFull - 0x10000;

IppMonIntf* monitorOf(IppContext& port) {
    return static_cast<IppMonIntf*>(port.job.monitor());
}

int ask(UINT textId, UINT type) {
    frame::MessageBoxAsker asker;
    return asker.ask(textId, type);
}

// The printer (or the proxy) refused the credentials.
bool refusedCredentials(int result, const Call& call) {
    if (result == IPPWIRE_OK)
        return call.reply.status == IPP_STATUS_CLIENT_ERROR_NOT_AUTHENTICATED ||
               call.reply.status == IPP_STATUS_CLIENT_ERROR_NOT_AUTHORIZED;
    int code = call.reply.http.code;
    return code == HTTP_ERR_SERVER_AUTH || code == HTTP_ERR_PROXY_AUTH ||
           code == HTTP_ERR_STALE_AGAIN || code == HTTP_ERR_NO_CHALLENGE || code == 401 ||
           code == 407 || code == 403;
}

// What the spooler's thread learns of an IPP status at the end.
DWORD errorOfStatus(USHORT status) {
    switch (status) {
        case IPP_STATUS_CLIENT_ERROR_NOT_AUTHENTICATED:
        case IPP_STATUS_CLIENT_ERROR_NOT_AUTHORIZED:
            return ERROR_NOT_AUTHENTICATED;
        case IPP_STATUS_SERVER_ERROR_SERVICE_UNAVAILABLE:
        case IPP_STATUS_SERVER_ERROR_BUSY:
            return ERROR_REMOTE_SESSION_LIMIT_EXCEEDED;
        case IPP_STATUS_SERVER_ERROR_NOT_ACCEPTING_JOBS:
            return ERROR_SERVICE_NOT_FOUND;
        default:
            return ERROR_BAD_NET_RESP;
    }
}

// A time-out value of the registry (seconds) in milliseconds; one too large for a wait is the
// longest wait there is, not a short one wrapped around.
DWORD millisecondsOf(DWORD seconds) {
    return static_cast<DWORD>(std::min<uint64_t>(uint64_t{seconds} * 1000, INFINITE - 1));
}

}  // namespace

JobExchange::JobExchange(IppContext& port, PortHandleRecord* record, Engine engine)
    : port_(port), job_(port.job), record_(record), engine_(engine), target_(port.portName()) {}

JobExchange::~JobExchange() {
    endTransfer();
}

bool JobExchange::runUntil(State until) {
    while (state_ != until && state_ != State::kDone) state_ = run(state_);
    return state_ == until;
}

JobExchange::State JobExchange::run(State state) {
    switch (state) {
        case State::kCheck:
            return check();
        case State::kHead:
            return head();
        case State::kBlocks:
            // The blocks went out (streamed) or were kept (spooled) as the spooler handed them
            // over (feed): the document is whole now.
            return blocksDone();
        case State::kEnd:
            return end();
        case State::kAnswer:
            return answer();
        case State::kBusyWait:
            return busyWait();
        case State::kSwitched:
            return switched();
        case State::kCancel:
            return cancel();
        case State::kDone:
            break;
    }
    return State::kDone;
}

// ---- the job's ends ---------------------------------------------------------------------------

JobExchange::State JobExchange::ended(bool ok, DWORD error) {
    ok_ = ok;
    error_ = error;
    return State::kDone;
}

JobExchange::State JobExchange::failed(const std::string& reason, DWORD error) {
    endTransfer();
    job_.fail(reason);
    return ended(false, error);
}

JobExchange::State JobExchange::letGo(bool ok, DWORD error) {
    endTransfer();
    job_.letGo();
    return ended(ok, error);
}

std::string JobExchange::naming(UINT textId) const {
    return frame::resourceText(textId) + " (" + target_ + ")";
}

JobExchange::State JobExchange::giveUp() {
    return failed(reason_.empty() ? frame::resourceText(kTextNoPrinter) : reason_,
                  ERROR_UNEXP_NET_ERR);
}

// The job's files and the Print-Job in progress go.
void JobExchange::endTransfer() {
    printJob_.reset();
    spool_.discard();
}

// ---- the printer check ----------------------------------------------------------------------

// One question to the printer: it answers and takes jobs (on with the job), or the user decides
// between waiting, the second printer and giving up.
JobExchange::State JobExchange::check() {
    if (!frame::waitWhilePaused(job_.watch(), Clock::system()) || job_.watch().gone())
        return letGo(false, ERROR_PRINT_CANCELLED);
    auto call = makeCall(kGetPrinterAttributes, port_.jobSettings, target_, port_.user,
                         HTTP_MODE_CONTENT_LENGTH, cookieOf(port_));
    requestAttributes(*call, {"printer-state", "printer-is-accepting-jobs"});
    int result = guarded(JobWanted::Patience::kNone, [&] { return sendHeader(*call, 0); });
    if (result == IPPWIRE_OK)
        result = guarded(JobWanted::Patience::kNone, [&] { return endRequest(*call); });
    waitFor_ = Wait::kCheck;
    if (!succeeded(result, *call)) {
        if (job_.watch().gone()) return letGo(false, ERROR_PRINT_CANCELLED);
        reason_ = failureReason(result, *call, target_);
        if (refusedCredentials(result, *call)) {
            // The printer answered: asking again with the same credentials cannot help.
            mailError(result, *call);
            return giveUp();
        }
        job_.showError(kTextNoAnswer, reason_, kCheckPauseMs);
        if (!secondPrinterOffered(false)) {
            mailError(result, *call);
            return userGivesUp(kAskGiveUp) ? giveUp() : State::kBusyWait;
        }
        switch (ask(kAskSecond, MB_YESNOCANCEL)) {
            case IDYES:
                return State::kSwitched;
            case IDCANCEL:
                mailError(result, *call);
                return giveUp();
            default:
                return State::kBusyWait;  // keep trying the first printer
        }
    }
    const IppValue* accepting =
        attribute(call->reply.printer, IppTableId::Printer, "printer-is-accepting-jobs");
    if (accepting && accepting->integer != 0) {
        port_.checkBusyAnswers = 0;
        job_.showStatus(kTextAccepting);
        return engine_ == Engine::kSpooled ? openSpool() : State::kHead;
    }
    reason_ = naming(kTextNotAccepting);
    job_.showError(kTextBusy, reason_, kCheckPauseMs);
    if (!secondPrinterOffered(true)) {
        if (++port_.checkBusyAnswers >= kBusyAnswersBeforeAsking) {
            if (userGivesUp(kAskBusy)) return giveUp();
            port_.checkBusyAnswers = 0;
        }
        return State::kBusyWait;
    }
    switch (ask(kAskBusySecond, MB_YESNOCANCEL)) {
        case IDYES:
            return State::kSwitched;
        case IDCANCEL:
            return giveUp();
        default:
            return State::kBusyWait;
    }
}

JobExchange::State JobExchange::busyWait() {
    bool stillThere = frame::sleepWatching(kCheckPauseMs, job_.watch(), Clock::system());
    if (waitFor_ == Wait::kCheck)
        return stillThere ? State::kCheck : letGo(false, ERROR_PRINT_CANCELLED);
    if (!stillThere) return failed(reason_, error_);
    // The printer took nothing of it: the spooler sends it again from its first byte.
    job_.startOver();
    return ended(false, error_);
}

JobExchange::State JobExchange::switched() {
    onSecond_ = true;
    target_ = port_.jobSettings.secondPrinter;
    job_.setPeer(target_);
    winplat::logLine(kPluginProtocol.name,
                     "job " + std::to_string(job_.id()) + ", port " + port_.portName() +
                         ": the user sent the job to the second printer " + target_);
    return State::kCheck;
}

bool JobExchange::secondPrinterOffered(bool busyAlternative) const {
    const Settings& s = port_.jobSettings;
    if (onSecond_ || s.secondPrinter.empty() || s.secondMethod == kIppNoSecondPrinter) return false;
    return !busyAlternative || s.secondMethod == kIppSecondAlsoWhenBusy;
}

// A question whose Yes gives up on a printer that is busy or does not answer. The answer for
// when nobody is there (the spooler's case) is the monitor's retry rule: keep trying (No) while
// UnattendedRetry is 1, so that a printer switched off for a while or busy with another job is
// waited for as long as the job exists; give up (Yes) otherwise.
bool JobExchange::userGivesUp(UINT textId) {
    UINT unattended = port_.jobSettings.unattendedRetry ? MB_DEFBUTTON2 : MB_DEFBUTTON1;
    return ask(textId, MB_YESNO | unattended) == IDYES;
}

// The error report by mail (an IPP status of 1 or 2 is no error), once per job.
void JobExchange::mailError(int result, const Call& call) {
    if (result == IPPWIRE_OK && call.reply.status <= 2) return;
    if (port_.mailed) return;
    port_.mailed = true;
    job_.mail(port_.jobSettings.mail, failureReason(result, call, target_));
}

template <typename Step>
int JobExchange::guarded(JobWanted::Patience patience, Step step, bool watched) {
    const Settings& s = port_.jobSettings;
    JobWanted wanted(watched ? &job_.watch() : nullptr, patience, millisecondsOf(s.sendTimeout),
                     millisecondsOf(s.answerTimeout));
    return step();
}

// ---- the Print-Job --------------------------------------------------------------------------

JobExchange::State JobExchange::openSpool() {
    if (!spool_.create()) return failed(frame::resourceText(kTextSpoolFile), ERROR_CANNOT_MAKE);
    bytesAccepted_ = 0;
    return State::kBlocks;
}

JobExchange::State JobExchange::head() {
    if (engine_ == Engine::kSpooled) {
        if (!sendSpoolFile()) {
            if (job_.active()) return letGo(false, ERROR_UNEXP_NET_ERR);  // went away meanwhile
            return ended(false, error_ ? error_ : ERROR_UNEXP_NET_ERR);
        }
        return State::kEnd;
    }
    DWORD jobSize = GetJobSize(job_.printer(), job_.id());
    if (jobSize == CM_JOB_SIZE_FAILED)
        return failed(naming(kTextSizeUnknown), ERROR_INSUFFICIENT_BUFFER);
    if (!startPrintJob(jobSize)) return ended(false, ERROR_UNEXP_NET_ERR);
    return State::kBlocks;
}

// The job's name for the printer: the spooler's document name, cut at a character within 255
// bytes; `fits` says whether it was whole (the document name is only sent whole).
std::string JobExchange::documentName(bool& fits) {
    std::string name;
    BYTE buffer[4096];
    DWORD needed = 0;
    if (GetJobA(job_.printer(), job_.id(), 1, buffer, sizeof buffer, &needed)) {
        auto* info = reinterpret_cast<JOB_INFO_1A*>(buffer);
        if (info->pDocument) name = info->pDocument;
    }
    std::string utf8 = winplat::wideToUtf8(winplat::toWide(name));
    fits = utf8.size() <= kNameMax;
    return cutUtf8(utf8, kNameMax);
}

// Sends the Print-Job head with the document's length; on failure the job has ended.
bool JobExchange::startPrintJob(uint64_t documentLength) {
    bool chunked = engine_ == Engine::kStreamed && port_.jobSettings.proxy == kIppDirect;
    auto call = makeCall(kPrintJob, port_.jobSettings, target_, port_.user,
                         chunked ? HTTP_MODE_CHUNKED : HTTP_MODE_CONTENT_LENGTH, cookieOf(port_));
    bool whole = false;
    std::string name = documentName(whole);
    setText(call->request.jobName.text, name);
    call->request.mask |= ippwire::opbit::kJobName;
    if (whole && !name.empty()) {
        setText(call->request.documentName.text, name);
        call->request.mask |= ippwire::opbit::kDocumentName;
    }
    if (!chunked && documentLength > kSizedMax) {
        failed(naming(kTextTooLargeSized), ERROR_UNEXP_NET_ERR);
        return false;
    }
    jobSize_ = documentLength;
    if (IppMonIntf* monitor = monitorOf(port_)) {
        monitor->chunked = chunked;
        monitor->jobSize = static_cast<DWORD>(std::min<uint64_t>(documentLength, 0xFFFFFFFEu));
    }
    int result = guarded(JobWanted::Patience::kNone,
                         [&] { return sendHeader(*call, documentLength); });
    if (result != IPPWIRE_OK) {
        std::string reason = failureReason(result, *call, target_);
        job_.showError(kTextNoAnswer, reason, 0);
        mailError(result, *call);
        ask(kAskStopped, MB_OK);
        failed(reason, ERROR_UNEXP_NET_ERR);
        return false;
    }
    if (CMonIntf* monitor = job_.monitor()) monitor->ExecuteViewer(1);
    job_.post(kMsgTransferBegins, static_cast<LPARAM>(documentLength));
    printJob_ = std::move(call);
    bytesAccepted_ = 0;
    return true;
}

// Sends one block of the document; on failure the job has ended.
bool JobExchange::sendBlock(const Block& block) {
    if (!printJob_) {
        failed(frame::resourceText(kTextNoJobInProgress), ERROR_INVALID_PARAMETER);
        return false;
    }
    Call& call = *printJob_;
    int result =
        guarded(JobWanted::Patience::kNone, [&] { return ipp::sendBlock(call, block); });
    if (result == IPPWIRE_OK) {
        if (job_.watch().gone()) {
            job_.showStatus(kTextDeleting);
        } else {
            job_.post(kMsgBytesSent, static_cast<LPARAM>(block.length));
            job_.showStatus(kTextAccepting);
        }
        return true;
    }
    if (job_.watch().gone()) {  // given up with its job: nobody is to be told
        letGo(false, ERROR_PRINT_CANCELLED);
        return false;
    }
    std::string reason = failureReason(result, call, target_);
    job_.showError(kTextNoAnswer, reason, 0);
    mailError(result, call);
    ask(kAskStopped, MB_OK);
    failed(reason, ERROR_UNEXP_NET_ERR);
    return false;
}

bool JobExchange::feed(const Block& block, DWORD& written) {
    written = 0;
    // Paused: wait. Deleted, restarted or its printer going away: the request is abandoned.
    if (!frame::waitWhilePaused(job_.watch(), Clock::system()) || job_.watch().gone()) {
        state_ = letGo(true, ERROR_SUCCESS);
        written = static_cast<DWORD>(block.length);
        return true;
    }
    if (engine_ == Engine::kSpooled) {
        job_.showStatus(kTextSpooling);
        if (!spool_.take(block)) {
            state_ = failed(frame::resourceText(kTextSpoolFile), ERROR_WRITE_FAULT);
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        bytesAccepted_ += block.length;
        written = static_cast<DWORD>(block.length);
        return true;
    }
    bytesAccepted_ += block.length;
    bool sized = printJob_ && printJob_->request.transferMode == HTTP_MODE_CONTENT_LENGTH;
    if (sized && bytesAccepted_ > jobSize_) {
        // The printer was told the document's length: more would make another request of it.
        state_ = failed(naming(kTextGrewBeyond), ERROR_UNEXP_NET_ERR);
        return true;
    }
    if (job_.grow(bytesAccepted_)) job_.post(kMsgJobGrew, static_cast<LPARAM>(job_.largestSize()));
    // A failed block ended the job with its reason: the spooler learns it from the job, which
    // is cancelled, and takes nothing more of it. A block that lies in the spooler's spool file
    // goes from there, and stays there for a re-send after a late challenge: the HTTP client
    // then keeps no copy of its own.
    if (sendBlock(block))
        written = static_cast<DWORD>(block.length);
    else
        state_ = State::kDone;
    return true;
}

// Spooled sending: the Print-Job with the document's size, then the document from the file it
// lies in (the spooler's, or the port's own). False when the job ended.
bool JobExchange::sendSpoolFile() {
    Block document{};
    if (!spool_.document(document)) {
        failed(frame::resourceText(kTextSpoolFile), ERROR_UNEXP_NET_ERR);
        return false;
    }
    uint64_t total = document.length;
    if (!startPrintJob(total)) return false;
    // The file goes to the printer from where it lies (the HTTP client sends it again from
    // there after a challenge): its bytes are not copied into the process.
    uint64_t bound = std::clamp<uint64_t>(total / 100, kLeastSpoolPiece, kSpoolPiece);
    uint64_t next = bound;
    for (uint64_t sent = 0; sent < total;) {
        if (job_.watch().gone()) return false;
        size_t piece = static_cast<size_t>(std::min<uint64_t>(next, total - sent));
        auto began = std::chrono::steady_clock::now();
        if (!sendBlock(Block{nullptr, piece, document.file, document.at + sent})) return false;
        sent += piece;
        // The next piece is what the printer took in a quarter of a second, within the bounds.
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        double quarter = seconds > 0 ? piece * kProgressEverySeconds / seconds : bound;
        next = std::clamp<uint64_t>(static_cast<uint64_t>(quarter), kLeastSpoolPiece, bound);
    }
    return true;
}

// The spooler has handed over the whole document.
JobExchange::State JobExchange::blocksDone() {
    // Deleted or restarted while it was sent: the printer never gets the end of it (a chunked
    // request is whole only with its last chunk, a sized one only with its last byte).
    if (job_.watch().gone()) return letGo(true, ERROR_SUCCESS);
    if (engine_ == Engine::kSpooled) return State::kHead;
    if (bytesAccepted_ != job_.largestSize())
        job_.post(kMsgJobGrew, static_cast<LPARAM>(bytesAccepted_));
    bool sized = printJob_ && printJob_->request.transferMode == HTTP_MODE_CONTENT_LENGTH;
    if (sized && bytesAccepted_ != jobSize_)
        return failed(naming(kTextGrewBeyond), ERROR_UNEXP_NET_ERR);
    return State::kEnd;
}

// ---- the answer ---------------------------------------------------------------------------

JobExchange::State JobExchange::end() {
    // A sized request is whole once all its bytes went out: the printer's answer is read (and
    // the job cancelled there should it have gone meanwhile).
    Call& call = *printJob_;
    endResult_ = guarded(JobWanted::Patience::kForAnswer, [&] { return endRequest(call); });
    return State::kAnswer;
}

JobExchange::State JobExchange::answer() {
    Call& call = *printJob_;
    DWORD error = ERROR_SUCCESS;
    if (endResult_ != IPPWIRE_OK) {
        error = ERROR_UNEXP_NET_ERR;
    } else if (call.reply.status <= 2) {
        if (call.reply.jobs)
            jobUri_ =
                textOf(attribute(&call.reply.jobs->attributes, IppTableId::JobResponse, "job-uri"));
    } else {
        error = errorOfStatus(call.reply.status);
    }
    std::string reason = error ? failureReason(endResult_, call, target_) : std::string();
    bool busy = endResult_ == IPPWIRE_OK && call.reply.status == IPP_STATUS_SERVER_ERROR_BUSY;
    bool deletedMeanwhile = job_.watch().gone();
    if (error && !busy && !deletedMeanwhile) mailError(endResult_, call);
    endTransfer();
    if (deletedMeanwhile) {
        // Gone while the printer was asked: the job it took (if it answered) is cancelled there.
        job_.letGo();
        ended(true, ERROR_SUCCESS);
        return jobUri_.empty() ? State::kDone : State::kCancel;
    }
    if (busy) {
        // Refused as busy, it took nothing of it: after a pause the job starts over; after the
        // third busy answer in a row the user decides whether to stop.
        reason_ = reason;
        error_ = error;
        waitFor_ = Wait::kPrintJob;
        job_.showError(kTextBusy, reason, kCheckPauseMs);
        if (++port_.printBusyAnswers >= kBusyAnswersBeforeAsking) {
            if (userGivesUp(kAskBusy)) return failed(reason, error);
            port_.printBusyAnswers = 0;
        }
        return State::kBusyWait;
    }
    if (error) return failed(reason, error);
    job_.succeed();
    // The printer's job, once it took it: published to the status monitor and watched.
    if (!jobUri_.empty()) {
        if (IppMonIntf* monitor = monitorOf(port_)) {
            monitor->ExecuteViewer(1);
            monitor->PostIppRecord(kMsgIppJobKnown, record_->printerId, job_.id(), jobUri_, 0, "",
                                   port_.portName());
        }
        if (port_.jobSettings.validJobsWatch)
            watchJob(port_, record_->printerId, job_.id(), jobUri_);
    }
    return ended(true, ERROR_SUCCESS);
}

// Cancel-Job for a job the printer took after the spooler's job was deleted.
JobExchange::State JobExchange::cancel() {
    auto call = makeCall(kCancelJob, port_.jobSettings, jobUri_, port_.user,
                         HTTP_MODE_CONTENT_LENGTH, cookieOf(port_));
    int result = guarded(JobWanted::Patience::kNone, [&] { return runWithoutDocument(*call); }, false);
    winplat::logLine(
        kPluginProtocol.name,
        "job " + std::to_string(job_.id()) + ", port " + port_.portName() +
            ": deleted after the printer took it; Cancel-Job for " + jobUri_ + " " +
            (succeeded(result, *call) ? "done"
                                      : "failed: " + failureReason(result, *call, jobUri_)));
    return State::kDone;
}

}  // namespace ipp
