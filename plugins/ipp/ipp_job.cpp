// The IPP port's jobs: the printer check (with the second printer), one Print-Job sent while the
// spooler writes the job (streamed) or from a spool file at the end (spooled), and the job's end
// as the printer's answer says.
#include "plugins/ipp/ipp_job.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "httpcli/httpcli.h"
#include "ippwire/ipp_table.h"
#include "plugins/frame/job_watch.h"
#include "plugins/ipp/ipp_call.h"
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
               kTextNoPrinter = 1331, kTextBusy = 1332;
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

IppContext& contextOf(PortHandleRecord* record) {
    return *static_cast<IppContext*>(record->context);
}

IppMonIntf* monitorOf(IppContext& port) {
    return static_cast<IppMonIntf*>(port.job.monitor());
}

CMonIntf* makeIppMonitor() {
    return new (std::nothrow) IppMonIntf;
}

void deleteSpoolFile(IppContext& port) {
    if (port.spoolFile) CloseHandle(port.spoolFile);
    port.spoolFile = nullptr;
    port.keptFile = nullptr;  // the spooler's: never closed here
    port.keptFrom = port.keptLength = 0;
    if (!port.spoolPath.empty()) DeleteFileA(port.spoolPath.c_str());
    port.spoolPath.clear();
}

// The job's end: its files and the Print-Job in progress go, and the port is idle again.
void endTransfer(IppContext& port) {
    port.call.reset();
    deleteSpoolFile(port);
    if (port.state == 3) port.state = 2;
}

void failJob(IppContext& port, const std::string& reason) {
    endTransfer(port);
    port.job.fail(reason);
}

// The error report by mail (an IPP status of 1 or 2 is no error), once per job.
void mailError(IppContext& port, int result, const Call& call) {
    if (result == IPPWIRE_OK && call.reply.status <= 2) return;
    if (port.mailed) return;
    port.mailed = true;
    port.job.mail(port.jobSettings.mail, failureReason(result, call, port.target));
}

int ask(UINT textId, UINT type) {
    frame::MessageBoxAsker asker;
    return asker.ask(textId, type);
}

// A question whose Yes gives up on a printer that is busy or does not answer. The answer for
// when nobody is there (the spooler's case) is the monitor's retry rule: keep trying (No) while
// UnattendedRetry is 1, so that a printer switched off for a while or busy with another job is
// waited for as long as the job exists; give up (Yes) otherwise.
bool userGivesUp(const IppContext& port, UINT textId) {
    UINT unattended = port.jobSettings.unattendedRetry ? MB_DEFBUTTON2 : MB_DEFBUTTON1;
    return ask(textId, MB_YESNO | unattended) == IDYES;
}

bool secondPrinterOffered(const IppContext& port, bool busyAlternative) {
    const Settings& s = port.jobSettings;
    if (port.switched || s.secondPrinter.empty() || s.secondMethod == 0) return false;
    return !busyAlternative || s.secondMethod == 1;
}

void switchToSecond(IppContext& port) {
    port.switched = true;
    port.target = port.jobSettings.secondPrinter;
    port.job.setPeer(port.target);
    winplat::logLine(kPluginProtocol.name,
                     "job " + std::to_string(port.job.id()) + ", port " + port.portName() +
                         ": the user sent the job to the second printer " + port.target);
}

// Runs `step` of the job's request `call` while the guard gives it up should the job go.
template <typename Step>
int guarded(IppContext& port, Call& call, JobGuard::Patience patience, Step step) {
    JobGuard::Scope scope(port.guard, port.job.watch(), call.connection, patience);
    return step();
}

enum class Check { kGo, kGiveUp, kGone };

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

// Asks the printer whether it answers and takes jobs, until it does, the user gives up or
// switches to the second printer, or the job goes away.
Check checkPrinter(IppContext& port, std::string& reason) {
    frame::PortJob& job = port.job;
    int& busyAnswers = port.checkBusyAnswers;
    for (;;) {
        if (!frame::waitWhilePaused(job.watch(), Clock::system()) || job.watch().gone())
            return Check::kGone;
        Settings settings = port.jobSettings;
        auto call = makeCall(kGetPrinterAttributes, settings, port.target, port.user,
                             HTTP_MODE_CONTENT_LENGTH, cookieOf(port));
        requestAttributes(*call, {"printer-state", "printer-is-accepting-jobs"});
        int result = sendHeader(*call, 0);
        if (result == IPPWIRE_OK)
            result =
                guarded(port, *call, JobGuard::Patience::kNone, [&] { return endRequest(*call); });
        if (!succeeded(result, *call)) {
            if (job.watch().gone()) return Check::kGone;
            reason = failureReason(result, *call, port.target);
            if (refusedCredentials(result, *call)) {
                // The printer answered: asking again with the same credentials cannot help.
                mailError(port, result, *call);
                return Check::kGiveUp;
            }
            job.showError(kTextNoAnswer, reason, kCheckPauseMs);
            if (!secondPrinterOffered(port, false)) {
                mailError(port, result, *call);
                if (userGivesUp(port, kAskGiveUp)) return Check::kGiveUp;
            } else {
                switch (ask(kAskSecond, MB_YESNOCANCEL)) {
                    case IDYES:
                        switchToSecond(port);
                        continue;
                    case IDCANCEL:
                        mailError(port, result, *call);
                        return Check::kGiveUp;
                    default:
                        break;  // keep trying the first printer
                }
            }
        } else {
            const IppValue* accepting =
                attribute(call->reply.printer, IppTableId::Printer, "printer-is-accepting-jobs");
            if (accepting && accepting->integer != 0) {
                busyAnswers = 0;
                job.showStatus(kTextAccepting);
                return Check::kGo;
            }
            reason = "the printer does not accept jobs now (" + port.target + ")";
            job.showError(kTextBusy, reason, kCheckPauseMs);
            if (!secondPrinterOffered(port, true)) {
                if (++busyAnswers >= kBusyAnswersBeforeAsking) {
                    if (userGivesUp(port, kAskBusy)) return Check::kGiveUp;
                    busyAnswers = 0;
                }
            } else {
                switch (ask(kAskBusySecond, MB_YESNOCANCEL)) {
                    case IDYES:
                        switchToSecond(port);
                        continue;
                    case IDCANCEL:
                        return Check::kGiveUp;
                    default:
                        break;
                }
            }
        }
        if (!frame::sleepWatching(kCheckPauseMs, job.watch(), Clock::system())) return Check::kGone;
    }
}

// The job's name for the printer: the spooler's document name, cut at a character within 255
// bytes; `fits` says whether it was whole (the document name is only sent whole).
std::string documentName(IppContext& port, bool& fits) {
    std::string name;
    BYTE buffer[4096];
    DWORD needed = 0;
    if (GetJobA(port.job.printer(), port.job.id(), 1, buffer, sizeof buffer, &needed)) {
        auto* info = reinterpret_cast<JOB_INFO_1A*>(buffer);
        if (info->pDocument) name = info->pDocument;
    }
    std::string utf8 = winplat::wideToUtf8(winplat::toWide(name));
    fits = utf8.size() <= kNameMax;
    return cutUtf8(utf8, kNameMax);
}

// Sends the Print-Job header with the document's length; on failure the job has ended.
bool startPrintJob(IppContext& port, uint64_t documentLength) {
    bool chunked = port.jobSettings.transferEncoding == kIppStreamed && port.jobSettings.proxy == 0;
    auto call = makeCall(kPrintJob, port.jobSettings, port.target, port.user,
                         chunked ? HTTP_MODE_CHUNKED : HTTP_MODE_CONTENT_LENGTH, cookieOf(port));
    bool whole = false;
    std::string name = documentName(port, whole);
    setText(call->request.jobName.text, name);
    call->request.mask |= ippwire::opbit::kJobName;
    if (whole && !name.empty()) {
        setText(call->request.documentName.text, name);
        call->request.mask |= ippwire::opbit::kDocumentName;
    }
    if (!chunked && documentLength > 0xFFFFFFFFull - 0x10000) {
        failJob(port, "the job is larger than a sized request can carry; send it streamed (" +
                          port.target + ")");
        return false;
    }
    port.jobSize = documentLength;
    if (IppMonIntf* monitor = monitorOf(port)) {
        monitor->chunked = chunked;
        monitor->jobSize = static_cast<DWORD>(std::min<uint64_t>(documentLength, 0xFFFFFFFEu));
    }
    int result = sendHeader(*call, documentLength);
    if (result != IPPWIRE_OK) {
        std::string reason = failureReason(result, *call, port.target);
        port.job.showError(kTextNoAnswer, reason, 0);
        mailError(port, result, *call);
        ask(kAskStopped, MB_OK);
        failJob(port, reason);
        return false;
    }
    if (CMonIntf* monitor = port.job.monitor()) monitor->ExecuteViewer(1);
    port.job.post(kMsgTransferBegins, static_cast<LPARAM>(documentLength));
    port.call = std::move(call);
    port.bytesAccepted = 0;
    port.state = 3;
    return true;
}

// Sends one block of the document; on failure the job has ended.
// `data` null: the block is `length` bytes of `file` (the port's spool file when null) at
// `fileAt`, sent from there.
bool sendBlock(IppContext& port, const char* data, size_t length, uint64_t fileAt = 0,
               HANDLE file = nullptr) {
    if (port.state != 3 || !port.call) {
        failJob(port, "the port has no job in progress");
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    Call& call = *port.call;
    int result = guarded(port, call, JobGuard::Patience::kNone, [&] {
        // A block with a file is sent from memory when it is there too, and noted in the file.
        if (!file && data) return sendData(call, data, length);
        return sendFileData(call, file ? file : port.spoolFile, fileAt, length, data);
    });
    if (result == IPPWIRE_OK) {
        if (port.job.watch().gone()) {
            port.job.showStatus(kTextDeleting);
        } else {
            port.job.post(kMsgBytesSent, static_cast<LPARAM>(length));
            port.job.showStatus(kTextAccepting);
        }
        return true;
    }
    if (port.job.watch().gone()) {  // given up with its job: nobody is to be told
        endTransfer(port);
        port.job.letGo();
        return false;
    }
    std::string reason = failureReason(result, *port.call, port.target);
    port.job.showError(kTextNoAnswer, reason, 0);
    mailError(port, result, *port.call);
    ask(kAskStopped, MB_OK);
    failJob(port, reason);
    SetLastError(ERROR_UNEXP_NET_ERR);
    return false;
}

// A unique spool file for the job, made exclusively in the instance's temporary folder.
bool createSpoolFile(IppContext& port) {
    char folder[MAX_PATH];
    DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder) return false;
    std::string base = folder;
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    unsigned start = static_cast<unsigned>(std::time(nullptr) % 100000);
    for (unsigned n = 0; n < 100000; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "TMP%05u.IPP", (start + n) % 100000);
        std::string path = base + name;
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                  nullptr, CREATE_NEW, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            port.spoolFile = file;
            port.spoolPath = path;
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return false;
}

// Spooled sending keeps a block where the spooler's spool file has it when it follows the
// blocks kept there so far (the spooler hands over its file block after block): the document is
// then sent from there, and never written twice. Any other block first has what was kept copied
// into the port's file, and is written after it.
bool copyKept(IppContext& port) {
    std::vector<char> piece(kSpoolPiece);
    for (uint64_t done = 0; done < port.keptLength;) {
        DWORD want = static_cast<DWORD>(std::min<uint64_t>(piece.size(), port.keptLength - done));
        OVERLAPPED at{};
        uint64_t offset = port.keptFrom + done;
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0, put = 0;
        if (!ReadFile(port.keptFile, piece.data(), want, &got, &at) || got != want ||
            !WriteFile(port.spoolFile, piece.data(), want, &put, nullptr) || put != want)
            return false;
        done += want;
    }
    port.keptFile = nullptr;
    port.keptFrom = port.keptLength = 0;
    return true;
}

bool keepOrSpool(IppContext& port, const BYTE* data, DWORD size) {
    HANDLE file = nullptr;
    uint64_t at = 0;
    bool portFileEmpty = port.bytesAccepted == port.keptLength;
    if (portFileEmpty && winspool::spoolFileOfBlock(data, size, &file, &at) &&
        (port.keptLength == 0 ||
         (file == port.keptFile && at == port.keptFrom + port.keptLength))) {
        if (port.keptLength == 0) port.keptFile = file, port.keptFrom = at;
        port.keptLength += size;
        return true;
    }
    if (port.keptLength && !copyKept(port)) return false;
    DWORD put = 0;
    return WriteFile(port.spoolFile, data, size, &put, nullptr) && put == size;
}

// Spooled sending: the Print-Job with the document's size, then the document from the file it
// lies in (the spooler's, or the port's own). False when the job ended.
bool sendSpoolFile(IppContext& port) {
    HANDLE file = port.keptFile ? port.keptFile : port.spoolFile;
    uint64_t from = port.keptFile ? port.keptFrom : 0;
    uint64_t total = port.keptLength;
    if (!port.keptFile) {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(port.spoolFile, &size) ||
            SetFilePointer(port.spoolFile, 0, nullptr, FILE_BEGIN) != 0) {
            failJob(port, frame::resourceText(kTextSpoolFile));
            return false;
        }
        total = static_cast<uint64_t>(size.QuadPart);
    }
    if (!startPrintJob(port, total)) return false;
    // The file goes to the printer from where it lies (the HTTP client sends it again from
    // there after a challenge): its bytes are not copied into the process.
    uint64_t bound = std::clamp<uint64_t>(total / 100, kLeastSpoolPiece, kSpoolPiece);
    uint64_t next = bound;
    for (uint64_t sent = 0; sent < total;) {
        if (port.job.watch().gone()) return false;
        size_t piece = static_cast<size_t>(std::min<uint64_t>(next, total - sent));
        auto began = std::chrono::steady_clock::now();
        if (!sendBlock(port, nullptr, piece, from + sent, file)) return false;
        sent += piece;
        // The next piece is what the printer took in a quarter of a second, within the bounds.
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        double quarter = seconds > 0 ? piece * kProgressEverySeconds / seconds : bound;
        next = std::clamp<uint64_t>(static_cast<uint64_t>(quarter), kLeastSpoolPiece, bound);
    }
    return true;
}

// The printer's job, once it took it: published to the status monitor and watched.
void publishAcceptedJob(IppContext& port, const std::string& jobUri, PortHandleRecord* record) {
    if (IppMonIntf* monitor = monitorOf(port)) {
        monitor->ExecuteViewer(1);
        monitor->PostIppRecord(kMsgIppJobKnown, record->printerId, port.job.id(), jobUri, 0, "",
                               port.portName());
    }
    if (port.jobSettings.validJobsWatch) watchJob(port, record->printerId, port.job.id(), jobUri);
}

// Cancel-Job for a job the printer took after the spooler's job was deleted.
void cancelAtPrinter(IppContext& port, const std::string& jobUri) {
    auto call = makeCall(kCancelJob, port.jobSettings, jobUri, port.user, HTTP_MODE_CONTENT_LENGTH,
                         cookieOf(port));
    int result = runWithoutDocument(*call);
    winplat::logLine(
        kPluginProtocol.name,
        "job " + std::to_string(port.job.id()) + ", port " + port.portName() +
            ": deleted after the printer took it; Cancel-Job for " + jobUri + " " +
            (succeeded(result, *call) ? "done"
                                      : "failed: " + failureReason(result, *call, jobUri)));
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

// The printer refused the job as busy (it took nothing of it): the spooler sends it again from
// its first byte after a pause; after the third busy answer in a row the user decides whether
// to stop. True when the job starts over.
bool startOverWhileBusy(IppContext& port, const std::string& reason) {
    port.job.showError(kTextBusy, reason, kCheckPauseMs);
    if (++port.printBusyAnswers >= kBusyAnswersBeforeAsking) {
        if (userGivesUp(port, kAskBusy)) return false;
        port.printBusyAnswers = 0;
    }
    if (!frame::sleepWatching(kCheckPauseMs, port.job.watch(), Clock::system())) return false;
    port.job.startOver();
    return true;
}

}  // namespace

BOOL openPort(LPCSTR, PortHandleRecord* record) {
    IppContext& port = contextOf(record);
    if (port.state == 3) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    port.state = 2;
    ++port.openCount;
    return TRUE;
}

BOOL closePort(PortHandleRecord* record) {
    IppContext& port = contextOf(record);
    if (port.state != 2) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    port.state = 1;
    --port.openCount;
    return TRUE;
}

BOOL startDocPort(PortHandleRecord* record, LPCSTR printerName, LPBYTE docInfo) {
    IppContext& port = contextOf(record);
    if (!printerName || !docInfo || port.state != 2 || port.job.active()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    endTransfer(port);
    if (port.busyJob != record->jobId) {
        port.busyJob = record->jobId;
        port.checkBusyAnswers = port.printBusyAnswers = 0;
        port.mailed = false;
    }
    port.switched = false;
    port.target = port.portName();
    UrlParts parts = splitUrl(port.target);
    if (!printableScheme(parts.scheme) || parts.host.empty() ||
        ResolveDNSName(parts.host.c_str(), &port.address) != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char user[65] = {};
    DWORD size = sizeof user;
    port.user = GetUserNameA(user, &size) ? user : "";

    // Credentials changed since they were last used: the ones this process keeps for the
    // printer (or the proxy) are forgotten.
    Settings fresh = readSettings(port.init, port.portName());
    Settings last;
    {
        std::lock_guard guard(port.settingsLock);
        last = port.settings;
        port.settings = fresh;
    }
    port.jobSettings = fresh;  // what this job is sent with, whatever changes meanwhile
    if (fresh.userName != last.userName || fresh.password != last.password) {
        ServerInfo server{};
        copyTerminated(server.host, parts.host);
        server.port = static_cast<USHORT>(parts.port);
        copyTerminated(server.path, parts.path.empty() ? parts.path : parts.path.substr(1));
        RemoveAuthInfo(&server);
    } else if (fresh.proxy && (fresh.proxyUserName != last.proxyUserName ||
                               fresh.proxyPassword != last.proxyPassword)) {
        ServerInfo proxy{};
        copyTerminated(proxy.host, "PROXY");
        RemoveAuthInfo(&proxy);
    }

    if (port.viewerPath.empty()) port.viewerPath = frame::viewerPath(port.init);
    port.job.makeMonitor = makeIppMonitor;
    port.job.setPeer(port.target);
    if (!port.job.begin(port.viewerPath, record, port.transfers)) {
        port.job.release();
        SetLastError(ERROR_INVALID_PRINTER_NAME);
        return FALSE;
    }
    if (std::string refusal = port.job.whyNotServed(); !refusal.empty()) {
        port.job.fail(refusal);
        port.job.release();
        SetLastError(ERROR_BAD_ENVIRONMENT);
        return FALSE;
    }
    // A streamed job through a proxy goes sized (a proxy need not pass chunks on), so its length
    // must be known when its Print-Job starts. While the spooler still spools it, that length
    // would be outgrown: this job is then sent as a spooled one, once the spooler has all of it.
    DWORD spooling = 0;
    if (port.jobSettings.transferEncoding == kIppStreamed && port.jobSettings.proxy != 0 &&
        GetJobStatus(port.job.printer(), port.job.id(), &spooling) &&
        (spooling & JOB_STATUS_SPOOLING)) {
        port.jobSettings.transferEncoding = kIppSpooled;
        winplat::logLine(kPluginProtocol.name,
                         "job " + std::to_string(port.job.id()) + ", port " + port.portName() +
                             ": streamed through the proxy, which needs its length, while it is "
                             "still spooled: it goes once the spooler has all of it");
    }
    if (IppMonIntf* monitor = monitorOf(port)) {
        monitor->address = port.address;
        monitor->chunked = port.jobSettings.transferEncoding == kIppStreamed && port.jobSettings.proxy == 0;
    }
    port.job.announce();
    port.job.startSending();

    std::string reason;
    switch (checkPrinter(port, reason)) {
        case Check::kGo:
            break;
        case Check::kGone:
            port.job.letGo();
            port.job.release();
            SetLastError(ERROR_PRINT_CANCELLED);
            return FALSE;
        case Check::kGiveUp:
            port.job.fail(reason.empty() ? frame::resourceText(kTextNoPrinter) : reason);
            port.job.release();
            SetLastError(ERROR_UNEXP_NET_ERR);
            return FALSE;
    }
    if (port.jobSettings.transferEncoding == kIppSpooled) {
        if (!createSpoolFile(port)) {
            failJob(port, frame::resourceText(kTextSpoolFile));
            port.job.release();
            SetLastError(ERROR_CANNOT_MAKE);
            return FALSE;
        }
        port.bytesAccepted = 0;
        port.state = 3;
        return TRUE;
    }
    DWORD jobSize = GetJobSize(port.job.printer(), port.job.id());
    if (jobSize == CM_JOB_SIZE_FAILED) {
        failJob(port, "the job's size could not be read");
        port.job.release();
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (!startPrintJob(port, jobSize)) {
        port.job.release();
        SetLastError(ERROR_UNEXP_NET_ERR);
        return FALSE;
    }
    return TRUE;
}

BOOL writePort(PortHandleRecord* record, LPBYTE data, DWORD size, LPDWORD written) {
    IppContext& port = contextOf(record);
    frame::PortJob& job = port.job;
    if (!written) {
        deleteSpoolFile(port);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *written = 0;
    if (!job.active() || port.state != 3) return TRUE;  // the job ended: nothing more goes out
    // Paused: wait. Deleted, restarted or its printer going away: the request is abandoned.
    if (!frame::waitWhilePaused(job.watch(), Clock::system()) || job.watch().gone()) {
        endTransfer(port);
        job.letGo();
        *written = size;
        return TRUE;
    }
    if (port.jobSettings.transferEncoding == kIppSpooled) {
        job.showStatus(kTextSpooling);
        if (!keepOrSpool(port, data, size)) {
            failJob(port, frame::resourceText(kTextSpoolFile));
            SetLastError(ERROR_WRITE_FAULT);
            return FALSE;
        }
        port.bytesAccepted += size;
        *written = size;
        return TRUE;
    }
    port.bytesAccepted += size;
    bool sized = port.call && port.call->request.transferMode == HTTP_MODE_CONTENT_LENGTH;
    if (sized && port.bytesAccepted > port.jobSize) {
        // The printer was told the document's length: more would make another request of it.
        failJob(port, frame::resourceText(kTextGrewBeyond) + " (" + port.target + ")");
        return TRUE;
    }
    if (job.grow(port.bytesAccepted)) job.post(kMsgJobGrew, static_cast<LPARAM>(job.largestSize()));
    // A failed block ended the job with its reason: the spooler learns it from the job, which
    // is cancelled, and takes nothing more of it. A block that lies in the spooler's spool file
    // goes from there, and stays there for a re-send after a late challenge: the HTTP client
    // then keeps no copy of its own.
    HANDLE spooled = nullptr;
    uint64_t at = 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    bool sent = winspool::spoolFileOfBlock(data, size, &spooled, &at)
                    ? sendBlock(port, bytes, size, at, spooled)
                    : sendBlock(port, bytes, size);
    if (sent) *written = size;
    return TRUE;
}

BOOL endDocPort(PortHandleRecord* record) {
    IppContext& port = contextOf(record);
    frame::PortJob& job = port.job;
    if (!job.active()) {  // it ended already, with its reason
        endTransfer(port);
        job.release();
        return TRUE;
    }
    if (port.state != 3 || record->jobId == 0) {
        failJob(port, "the port has no job in progress");
        job.release();
        return TRUE;
    }
    if (job.watch().gone()) {
        // Deleted or restarted while it was sent: the printer never gets the end of it.
        endTransfer(port);
        job.letGo();
        job.release();
        return TRUE;
    }
    if (port.jobSettings.transferEncoding == kIppSpooled) {
        if (!sendSpoolFile(port)) {
            if (job.active()) {  // it went away while the file was sent
                endTransfer(port);
                job.letGo();
            }
            job.release();
            return FALSE;
        }
    } else {
        if (port.bytesAccepted != job.largestSize())
            job.post(kMsgJobGrew, static_cast<LPARAM>(port.bytesAccepted));
        bool sized = port.call && port.call->request.transferMode == HTTP_MODE_CONTENT_LENGTH;
        if (sized && port.bytesAccepted != port.jobSize) {
            failJob(port, frame::resourceText(kTextGrewBeyond) + " (" + port.target + ")");
            job.release();
            return FALSE;
        }
    }
    // A chunked request is whole only with its last chunk: one that went away before is
    // abandoned, so the printer never takes it for complete. A sized one is whole once all its
    // bytes went out: the printer's answer is read, and the job cancelled there.
    bool chunked = port.call && port.call->request.transferMode == HTTP_MODE_CHUNKED;
    if (chunked && job.watch().gone()) {
        endTransfer(port);
        job.letGo();
        job.release();
        return TRUE;
    }
    Call& call = *port.call;
    int result =
        guarded(port, call, JobGuard::Patience::kForAnswer, [&] { return endRequest(call); });
    DWORD error = ERROR_SUCCESS;
    std::string jobUri;
    if (result != IPPWIRE_OK) {
        error = ERROR_UNEXP_NET_ERR;
    } else if (call.reply.status <= 2) {
        if (call.reply.jobs)
            jobUri =
                textOf(attribute(&call.reply.jobs->attributes, IppTableId::JobResponse, "job-uri"));
    } else {
        error = errorOfStatus(call.reply.status);
    }
    std::string reason = error ? failureReason(result, call, port.target) : std::string();
    bool busy = result == IPPWIRE_OK && call.reply.status == IPP_STATUS_SERVER_ERROR_BUSY;
    bool deletedMeanwhile = job.watch().gone();
    if (error && !busy && !deletedMeanwhile) mailError(port, result, call);
    endTransfer(port);
    if (busy && !deletedMeanwhile && startOverWhileBusy(port, reason)) {
        job.release();
        SetLastError(error);
        return FALSE;
    }
    if (deletedMeanwhile) {
        // Gone while the printer was asked: the job it took (if it answered) is cancelled there.
        job.letGo();
        if (!jobUri.empty()) cancelAtPrinter(port, jobUri);
        error = ERROR_SUCCESS;
    } else if (error) {
        job.fail(reason);
    } else {
        job.succeed();
        if (!jobUri.empty()) publishAcceptedJob(port, jobUri, record);
    }
    job.release();
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

void terminate() {
    stopWatcher();
    releaseClient();
}

void portCreated(IppContext& port) {
    cookieOf(port);
    setWatchInterval(port.settings.jobsInterval);
    if (port.viewerPath.empty()) port.viewerPath = frame::viewerPath(port.init);
    restoreWatchedJobs(port);
}

void settingsWritten(const Settings& settings) {
    setWatchInterval(settings.jobsInterval);
}

bool forgetWatchedJobs(IppContext& port) {
    constexpr UINT kAskForgetJobs = 1324;
    if (watchedJobsOf(port) > 0 && ask(kAskForgetJobs, MB_YESNO) != IDYES) return false;
    removeWatchedJobs(port);
    return true;
}

void portAdded(IppContext& port) {
    cookieOf(port);
    setWatchInterval(port.settings.jobsInterval);  // the monitor's value was just written
}

void portDestroyed(IppContext& port) {
    forgetCookie(port);
    letGoOfPort(port);
}

}  // namespace ipp
