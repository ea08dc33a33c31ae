// LPD transfer: connection, acknowledgements, the retry rules, and both engines.
#include "plugins/lpr/lpr_transfer.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "portkit/job_map.h"
#include "portkit/mail_settings.h"
#include "portkit/mon_intf.h"
#include "portkit/nsapi.h"
#include "portkit/spooler_queries.h"
#include "spooler/winspool.h"
#include "win/windows.h"

namespace {

// Carries print jobs to an LPD server over a non-blocking socket watched with select. A streamed
// job opens with startStreaming, which ends once the data-file command is acknowledged, and
// continues through sendStreamBlock; sendSpoolFile sends a spooled job whole. Both use
// LprConnection, whose steps return zero for success or else a socket, timeout or refusal code.
// Refusals go to refusalWait and other failures to decide; their Verdict says whether to try again
// or stop. LprConnection::start() has to succeed before a connection is made, since it loads and
// starts the socket library.
constexpr unsigned short kLpdPort = 515;
// RFC 1179 has clients connect from source ports 721 to 731, and some servers refuse others; both
// ends are included, so there are eleven to try.
constexpr unsigned short kFirstSourcePort = 721, kLastSourcePort = 731;
constexpr int kSendBufferSize = 16384;
constexpr size_t kBlockSize = 65536;
constexpr DWORD kJobCheckSleepMs = 2000;  // between looks at a paused job
constexpr DWORD kCloseWaitSeconds = 10;   // for the server to close after our shutdown
// Limits in bytes, not characters, for the variable parts of the control file.
constexpr size_t kMaxUserChars = 20, kMaxJobName = 99, kMaxSourceName = 131, kMaxClassChars = 31;
constexpr const char* kDefaultPlaceholder = "125899906843000";
constexpr UINT kStatusSending = 308, kStatusError = 309, kStatusWaiting = 320;
constexpr UINT kQuestionStop = 1001;

// True when the socket is ready to write or read within the time. A timeout and a failed select
// both give false, so callers treat the two alike. Winsock ignores select's first argument, hence
// the 0.
bool waitReady(CDSock& s, SOCKET sock, bool write, DWORD timeoutSeconds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(static_cast<int>(sock), &set);
    timeval wait{static_cast<time_t>(timeoutSeconds), 0};
    return s.select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &wait) > 0;
}

// The full path matters: the private-profile functions look for a bare file name in the Windows
// folder, not in the system folder. When the folder's name does not fit, n is the size needed, and
// the name is left empty instead of being read past the buffer.
std::string systemFolderFile(const char* name) {
    char folder[MAX_PATH];
    UINT n = GetSystemDirectoryA(folder, sizeof folder);
    std::string path(folder, n < sizeof folder ? n : 0);
    if (path.empty() || path.back() != '\\') path += '\\';
    return path + name;
}

// Text that goes into one control-file line: control characters would end the line or start a
// new command, so they become spaces.
std::string lineSafe(std::string text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, count as below
    // 0x20, and turn accented letters into spaces.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return text;
}

// The buffer has one zero byte beyond maxBytes, so strlen finds an end even when all maxBytes are
// filled. The result is never longer than maxBytes or than the text itself.
std::string cut(const std::string& text, size_t maxBytes) {
    std::string out(maxBytes + 1, '\0');
    mbsncpyNBytes(out.data(), text.c_str(), maxBytes);
    out.resize(std::strlen(out.c_str()) <= maxBytes ? std::strlen(out.c_str()) : maxBytes);
    return out.substr(0, std::min(out.size(), text.size()));
}

// Without a job monitor or a port record there is nobody to tell, and the message is dropped.
void post(const LprPortContext& port, UINT message, LPARAM value) {
    if (port.jobMonitor && port.record)
        port.jobMonitor->MessagePost(message, port.record->printerId, value);
}

// The error report mailed just before the user is asked: the error's text, the printer and the job.
void reportError(const LprPortContext& port, DWORD code) {
    if (!port.mail.enableMail) return;
    CCmSockErr report;
    UINT refusalText = code == kRefusedWith1   ? 500
                       : code == kRefusedWith2 ? 501
                       : code == kRefusedOther ? 502
                                               : 0;
    // Refusal codes come from the server's answer byte, not from Winsock, so their texts are
    // resource strings and ErrCodeToString is asked only for the other codes.
    if (refusalText) {
        char text[256] = {};
        LoadStringA(frame::resourceModule(), refusalText, text, sizeof text);
        report = CCmSockErr(text);
    } else if (!report.ErrCodeToString(static_cast<int>(code))) {
        return;  // no text for the code: no report
    } else {
        report.AddString(("(" + port.serverAddress + ")\n").c_str());
    }
    report.AddPrinterInfo(port.printer);
    report.AddJobInfo(port.printer, port.jobId);
    CmMailSend(&port.mail, report);  // fire and forget
}

// True means stop. The report is mailed first because MessageBoxA holds this thread until someone
// answers, which may take long on an unattended machine. Any result but Yes, a box that could not
// be shown included, means going on.
bool ask(const LprPortContext& port, DWORD code) {
    reportError(port, code);
    char text[256] = {};
    LoadStringA(frame::resourceModule(), kQuestionStop, text, sizeof text);
    return MessageBoxA(nullptr, text, CmGetWindowCaption(), MB_YESNO | MB_ICONWARNING) == IDYES;
}

// Waits the port's retry interval, looking at the job; false when the job went away.
bool pause(const LprPortContext& port) {
    // Sleeping in short steps lets a deletion be noticed early: an interval of 5 seconds becomes
    // sleeps of 2000, 2000 and 1000 ms with a look at the job after each. An interval of 0 skips
    // the loop and leaves the job check alone.
    for (DWORD left = port.currentRetryInterval * 1000; left > 0;) {
        DWORD step = std::min<DWORD>(left, kJobCheckSleepMs);
        Sleep(step);
        left -= step;
        if (lpr::jobIsGoing(port)) return false;
    }
    return lpr::jobCheck(port);
}

// What happens after a refusal: wait LprRetryTimeout (in steps of two seconds), count it, and ask
// the user when the count is used up and the port does not retry for ever.
Verdict refusalWait(LprPortContext& port, LprConnection& c, int& refusals, DWORD code) {
    c.closeGracefully();
    post(port, kMsgTransferRetried, static_cast<LPARAM>(port.largestSize));
    lpr::setStatus(port, kStatusWaiting);
    // Rounded up to whole steps: a timeout of 5 gives (5 + 1) / 2 = 3 steps, so 6 seconds.
    for (DWORD step = 0; step < (port.lprRetryTimeout + 1) / 2; ++step) {
        Sleep(kJobCheckSleepMs);
        if (lpr::jobIsGoing(port)) return Verdict::kStop;
    }
    ++refusals;
    // With a count of 3 the fourth refusal is the first to ask. A count of 0 sets no limit, so the
    // user is never asked. After a No, or when retrying for ever, counting starts again from zero.
    if (port.lprRetryCount != 0 && static_cast<DWORD>(refusals) > port.lprRetryCount) {
        refusals = 0;
        if (port.retryInfinity != 1 && ask(port, code)) return Verdict::kStop;
    }
    return Verdict::kStartOver;
}

// Tells the server's answers from transport failures, because the two are counted against
// different settings: lprRetryCount here, retryCount in decide.
bool isRefusal(DWORD code) {
    return code == kRefusedWith1 || code == kRefusedWith2 || code == kRefusedOther;
}

// After a failed step: the job check, counting, and at the limit retry for ever or ask.
Verdict decide(LprPortContext& port, DWORD code, int& attempts) {
    // The caller owns the attempts counter, so its lifetime decides which failures count together.
    // With a retryCount of 3 and a counter starting at 0, two failures only pause, and the third
    // resets the counter and asks or, with retryInfinity 1, goes on. A retryCount of 0 works like
    // 1. Whatever was chosen, a Verdict other than kStop comes only after the pause, so no retry
    // follows at once.
    if (code != kTimeoutCode) lpr::setStatus(port, kStatusError);
    if (++attempts >= static_cast<int>(std::max<DWORD>(port.retryCount, 1))) {
        attempts = 0;
        if (port.retryInfinity == 1) {
            lpr::setStatus(port, kStatusWaiting);
        } else if (ask(port, code)) {
            return Verdict::kStop;
        }
    }
    return pause(port) ? Verdict::kStartOver : Verdict::kStop;
}

// Connects, retrying as the port's settings say; kNone when connected.
Verdict connect(LprPortContext& port, LprConnection& c) {
    int attempts = 0;
    for (;;) {
        // Checked before each try, so a job paused by the user holds here without opening a
        // connection, and a deleted one ends the loop.
        if (!lpr::jobCheck(port)) return Verdict::kStop;
        DWORD error = c.connectOnce();
        if (error == 0) {
            lpr::setStatus(port, kStatusSending);
            return Verdict::kNone;
        }
        if (decide(port, error, attempts) == Verdict::kStop) return Verdict::kStop;
    }
}

// Sends a command or file part and waits for its acknowledgement.
DWORD exchange(LprPortContext& port, LprConnection& c, const std::string& bytes, DWORD timeout) {
    // The timeout given covers the sending only; the wait for the answer uses commandTimeout, for
    // file parts too. A failed send returns at once, since no acknowledgement can be expected
    // then.
    DWORD error = c.sendAll(bytes.data(), bytes.size(), timeout);
    return error ? error : c.waitAck(port.commandTimeout);
}

}  // namespace

LprConnection::~LprConnection() {
    // The graceful close has to come before stop(), which resets a connection that is still open
    // and could lose bytes on their way to the server.
    if (connected()) closeGracefully();
    stop();
}

bool LprConnection::start() {
    // Repeated calls are harmless: started_ makes sure that one successful WSAStartup is matched
    // by one WSACleanup in stop().
    if (started_) return true;
    if (!module_ && LoadSocket() == 0) return false;
    WSADATA data;
    started_ = WSAStartup(IsWinSock2() ? MAKEWORD(2, 2) : MAKEWORD(1, 1), &data) == 0;
    return started_;
}

void LprConnection::stop() {
    // The socket must go before WSACleanup, after which socket calls fail.
    if (connected()) abort();
    if (started_) WSACleanup();
    started_ = false;
}

DWORD LprConnection::connectOnce() {
    // A dotted address is used as it is; anything else is looked up by name, and the first IPv4
    // address found is taken. Nothing is cached, so each retry picks up a changed name entry.
    ULONG address = inet_addr(port_.server.c_str());
    if (address == INADDR_NONE) {
        hostent* host = gethostbyname(port_.server.c_str());
        if (!host || host->h_addrtype != AF_INET || !host->h_addr_list[0])
            return static_cast<DWORD>(WSAGetLastError());
        std::memcpy(&address, host->h_addr_list[0], 4);
    }
    in_addr in;
    in.s_addr = address;
    port_.serverAddress = inet_ntoa(in);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(lpr::lpdPort());
    server.sin_addr.s_addr = address;
    // Tries each reserved port in turn and leaves the loop only by returning. From 732 on bind is
    // skipped and the system picks the port, so that round is the last one. Each round needs a new
    // socket, because the failed one has been closed.
    for (unsigned source = kFirstSourcePort;; ++source) {
        socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ == INVALID_SOCKET) return static_cast<DWORD>(WSAGetLastError());
        if (source <= kLastSourcePort) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(static_cast<USHORT>(source));
            if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                int error = WSAGetLastError();
                closesocket(socket_);
                socket_ = INVALID_SOCKET;
                if (error == WSAEADDRINUSE) {
                    // Many busy ports should not keep a deleted job alive; the interrupted code
                    // sends the caller back to its own job check.
                    if (lpr::jobIsGoing(port_)) return WSAEINTR;
                    continue;
                }
                // A user who may not use the reserved ports connects from a system port.
                if (error == WSAEACCES) {
                    // The loop's increment makes this 732, so the next round skips bind.
                    source = kLastSourcePort;
                    continue;
                }
                return static_cast<DWORD>(error);
            }
        }
        // Non-blocking mode lets the connect be limited by select instead of the system's much
        // longer timeout. It stays on afterwards, so sendAll has to expect WSAEWOULDBLOCK.
        ULONG on = 1;
        ioctlsocket(socket_, FIONBIO, &on);
        int rc = ::CDSock::connect(socket_, reinterpret_cast<sockaddr*>(&server), sizeof server);
        int error = rc == 0 ? 0 : WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            // At least 1 second, since a timeout of 0 would make select only poll and a connect
            // under way would count as timed out.
            error = waitReady(*this, socket_, true, std::max<DWORD>(port_.currentRetryInterval, 1))
                        ? 0
                        : WSAETIMEDOUT;
            if (error == 0) {
                // SO_ERROR holds the outcome of the pending connect, which the connect call itself
                // could not return.
                int soError = 0, len = sizeof soError;
                getsockopt(socket_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
                error = soError;
            }
        }
        if (error == 0) {
            // The send buffer is enlarged to 16384 bytes; one that is larger already (and tuned by
            // the system) is left alone, since fixing it smaller would slow every transfer.
            int size = 0, length = sizeof size;
            getsockopt(socket_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), &length);
            if (size < kSendBufferSize) {
                size = kSendBufferSize;
                setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size),
                           sizeof size);
            }
            return 0;
        }
        closesocket(socket_);
        socket_ = INVALID_SOCKET;
        // A reserved port can pass bind and still clash here, when an earlier connection from it
        // to the same server is not yet fully gone; the next port may work.
        if (error == WSAEADDRINUSE && source <= kLastSourcePort) continue;
        return static_cast<DWORD>(error);
    }
}

DWORD LprConnection::sendAll(const char* data, size_t size, DWORD timeoutSeconds) {
    if (!connected()) return WSAENOTCONN;
    while (size > 0) {
        // The timeout starts anew for each piece, so a slow server that keeps reading is not cut
        // off however long the whole takes.
        if (!waitReady(*this, socket_, true, timeoutSeconds)) return kTimeoutCode;
        // The cap keeps the size within the int that send takes. send may accept fewer bytes than
        // offered, so the loop moves on by what it returned.
        int n = send(socket_, data, static_cast<int>(std::min<size_t>(size, 1u << 30)), 0);
        if (n < 0) {
            int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) continue;
            return static_cast<DWORD>(error);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

DWORD LprConnection::waitAck(DWORD timeoutSeconds) {
    if (!connected()) return WSAENOTCONN;
    if (!waitReady(*this, socket_, false, timeoutSeconds)) return kTimeoutCode;
    char ack = 0;
    int n = recv(socket_, &ack, 1, 0);
    if (n == 0) return WSAECONNRESET;  // closed by the server: a receive error
    if (n < 0) return static_cast<DWORD>(WSAGetLastError());
    // Only the byte 0 accepts. Bytes 1 and 2 keep codes of their own for the texts shown to
    // people; any other value, 3 for example, becomes kRefusedOther.
    return ack == 0 ? 0 : ack == 1 ? kRefusedWith1 : ack == 2 ? kRefusedWith2 : kRefusedOther;
}

void LprConnection::closeGracefully() {
    if (!connected()) return;
    // Shutting down only the sending side lets queued bytes arrive and tells the server that no
    // more will come. Its remaining output is then read until it closes, fails or stays quiet for
    // 10 seconds, because closing with unread input can make TCP reset the connection and lose
    // data. The wait starts anew after each read.
    shutdown(socket_, SD_SEND);
    char drain[256];
    while (waitReady(*this, socket_, false, kCloseWaitSeconds) &&
           recv(socket_, drain, sizeof drain, 0) > 0) {
    }
    shutdown(socket_, SD_BOTH);
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
}

void LprConnection::abort() {
    if (!connected()) return;
    // Lingering switched on with zero seconds makes closesocket discard unsent data and reset the
    // connection, so it returns without waiting for the server.
    struct {
        int onoff, seconds;
    } reset{1, 0};
    setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&reset), sizeof reset);
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
}

namespace lpr {

void setStatus(const LprPortContext& port, UINT stringId) {
    char text[128] = {};
    LoadStringA(frame::resourceModule(), stringId, text, sizeof text);
    if (port.printer) SetJobStatusString(port.printer, port.jobId, text);
}

bool jobIsGoing(const LprPortContext& port) {
    DWORD job = 0, printer = 0;
    // A job status that cannot be read does not count as deleted; the printer is then asked, since
    // its pending deletion ends the job too.
    if (GetJobStatus(port.printer, port.jobId, &job) &&
        (job & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)))
        return true;
    return GetPrinterStatus(port.printer, &printer) && (printer & PRINTER_STATUS_PENDING_DELETION);
}

// Blocks for as long as the job is paused, and returns false only when the job or its printer is
// being deleted. An unreadable status counts as not paused, so the transfer goes on.
bool jobCheck(const LprPortContext& port) {
    for (;;) {
        if (jobIsGoing(port)) return false;
        DWORD status = 0;
        if (!GetJobStatus(port.printer, port.jobId, &status) || !(status & JOB_STATUS_PAUSED))
            return true;
        Sleep(kJobCheckSleepMs);
    }
}

std::string noByteCountPlaceholder() {
    char value[128] = {};
    GetPrivateProfileStringA("LprSystem", "NoByteCountMax", kDefaultPlaceholder, value,
                             sizeof value, systemFolderFile("LPRPORTM.INI").c_str());
    std::string text = value;
    // The value goes into the data-file command as its length, so a setting such as "12k" would
    // spoil the command; it is replaced by the default, as is an empty one.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos
               ? text
               : kDefaultPlaceholder;
}

unsigned short lpdPort() {
    UINT port = GetPrivateProfileIntA("LprSystem", "LpdPort", kLpdPort,
                                      systemFolderFile("LPRPORTM.INI").c_str());
    // The range is checked before narrowing: 70000 would otherwise turn into port 4464 instead of
    // falling back to 515.
    return port > 0 && port < 65536 ? static_cast<unsigned short>(port) : kLpdPort;
}

ControlFile buildControlFile(const LprPortContext& port, HANDLE printer, DWORD jobId) {
    char computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof computer;
    GetComputerNameA(computer, &size);
    char user[UNLEN + 1] = {};
    size = sizeof user;
    GetUserNameA(user, &size);
    std::string host = lineSafe(computer), account = lineSafe(cut(user, kMaxUserChars));
    std::string document;
    DWORD needed = 0;
    // The first call has no buffer and is meant to fail, giving the size needed. If the job cannot
    // be read, the document name stays empty and the J and N lines carry no name.
    if (!GetJobA(printer, jobId, 1, nullptr, 0, &needed) && needed) {
        std::vector<BYTE> info(needed);
        if (GetJobA(printer, jobId, 1, info.data(), needed, &needed)) {
            auto* job = reinterpret_cast<JOB_INFO_1A*>(info.data());
            document = lineSafe(job->pDocument ? job->pDocument : "");
        }
    }
    char name[64];
    ControlFile f;
    // Three digits of the job id: job 12345 gives cfA345 and job 7 gives cfA007, each followed by
    // the computer name. Both files share the number, and the data name must match the one in the
    // data-file command, because the control file refers to it.
    std::snprintf(name, sizeof name, "cfA%03u%s", jobId % 1000, computer);
    f.controlName = name;
    std::snprintf(name, sizeof name, "dfA%03u%s", jobId % 1000, computer);
    f.dataName = name;
    std::string jobName = cut(document, kMaxJobName), source = cut(document, kMaxSourceName);
    // The C and L lines belong to the banner page and are left out without one. The l line prints
    // the data file with its control characters passed through, which printer-ready data needs; U
    // lets the server delete the file afterwards.
    if (port.banner == 1) f.text += "C" + host.substr(0, kMaxClassChars) + "\n";
    f.text += "H" + host + "\nP" + account + "\nJ" + jobName + "\n";
    if (port.banner == 1) f.text += "L" + account + "\n";
    f.text += "N" + source + "\nl" + f.dataName + "\nU" + f.dataName + "\n";
    return f;
}

// On kNone the connection is open and the server has acknowledged the data-file command, so the
// next bytes sent are taken as print data. Each failure drops the connection and begins again from
// the first command.
Verdict startStreaming(LprPortContext& port) {
    LprConnection& c = *port.connection;
    int refusals = 0;
    for (;;) {
        // connectOnce overwrites the socket handle, so a connection from an earlier attempt has to
        // be closed first.
        if (c.connected()) c.closeGracefully();
        if (connect(port, c) == Verdict::kStop) return Verdict::kStop;
        ControlFile cf = buildControlFile(port, port.printer, port.jobId);
        // The length announced leaves out the closing zero: a control file of 80 bytes is
        // announced as 80 and sent as 81. The zero is built as std::string(1, '\0') because a "\0"
        // literal would append nothing.
        std::string steps[] = {
            "\x02" + port.queue + "\n",
            "\x02" + std::to_string(cf.text.size()) + " " + cf.controlName + "\n",
            cf.text + std::string(1, '\0'),
            "\x03" + noByteCountPlaceholder() + " " + cf.dataName + "\n",
        };
        DWORD error = 0;
        // Iterating by reference matters: the address comparison picks out the control file, which
        // gets dataTimeout.
        for (auto& step : steps) {
            error = exchange(port, c, step,
                             &step == &steps[2] ? port.dataTimeout : port.commandTimeout);
            if (error) break;
        }
        if (error == 0) return Verdict::kNone;
        if (isRefusal(error)) {
            if (refusalWait(port, c, refusals, error) == Verdict::kStop) return Verdict::kStop;
            continue;
        }
        int attempts = 0;
        c.closeGracefully();
        if (decide(port, error, attempts) == Verdict::kStop) return Verdict::kStop;
    }
}

Verdict sendStreamBlock(LprPortContext& port, const char* data, size_t size) {
    int attempts = 0;
    for (;;) {
        DWORD error = port.connection->sendAll(data, size, port.dataTimeout);
        if (error == 0) return Verdict::kNone;
        if (error == kTimeoutCode && port.connection->connected()) {
            // The server stopped reading: count it, and keep waiting while the rules allow.
            if (decide(port, error, attempts) == Verdict::kStop) return Verdict::kStop;
            continue;
        }
        // LPD cannot resume a data file on a new connection, so kStartOver means the whole job has
        // to be sent again, blocks already sent included.
        return decide(port, error, attempts) == Verdict::kStop ? Verdict::kStop
                                                               : Verdict::kStartOver;
    }
}

// True means the job was delivered or is being deleted; false means that the user stopped it or
// the spool file could not be read.
bool sendSpoolFile(LprPortContext& port) {
    LprConnection& c = *port.connection;
    int refusals = 0;
    for (;;) {                             // one attempt at the whole job per round
        if (!jobCheck(port)) return true;  // deleted meanwhile: the caller reports it
        LARGE_INTEGER size{};
        GetFileSizeEx(port.spoolFile, &size);
        // An earlier round may have left the file position anywhere, so each attempt rewinds.
        SetFilePointer(port.spoolFile, 0, nullptr, FILE_BEGIN);
        if (connect(port, c) == Verdict::kStop) return jobIsGoing(port);
        post(port, kMsgTransferBegins, static_cast<LPARAM>(size.QuadPart));
        ControlFile cf = buildControlFile(port, port.printer, port.jobId);
        std::string steps[] = {
            "\x02" + port.queue + "\n",
            "\x02" + std::to_string(cf.text.size()) + " " + cf.controlName + "\n",
            cf.text + std::string(1, '\0'),
            "\x03" + std::to_string(size.QuadPart) + " " + cf.dataName + "\n",
        };
        DWORD error = 0;
        for (auto& step : steps) {
            if (!jobCheck(port)) return true;
            error = exchange(port, c, step,
                             &step == &steps[2] ? port.dataTimeout : port.commandTimeout);
            if (error) break;
        }
        std::vector<char> block(kBlockSize);
        // The bytes sent are counted against the size announced: 100000 bytes go as blocks of
        // 65536 and 34464. An error from the commands above skips the loop, and an empty file goes
        // straight to the closing zero.
        for (uint64_t left = static_cast<uint64_t>(size.QuadPart); error == 0 && left > 0;) {
            if (!jobCheck(port)) return true;
            DWORD read = 0;
            if (!ReadFile(port.spoolFile, block.data(),
                          static_cast<DWORD>(std::min<uint64_t>(left, kBlockSize)), &read,
                          nullptr) ||
                read == 0)
                return false;  // the spool file cannot be read: the transfer fails
            error = c.sendAll(block.data(), read, port.dataTimeout);
            if (error == 0) {
                left -= read;
                post(port, kMsgBytesSent, static_cast<LPARAM>(read));
            }
        }
        // The closing zero marks the end of the counted data, and its acknowledgement is what
        // makes the job count as delivered.
        if (error == 0) error = exchange(port, c, std::string(1, '\0'), port.dataTimeout);
        if (error == 0) {
            c.closeGracefully();
            return true;
        }
        if (isRefusal(error)) {
            if (refusalWait(port, c, refusals, error) == Verdict::kStop) return jobIsGoing(port);
            continue;
        }
        c.closeGracefully();
        int attempts = static_cast<int>(port.retryCount);  // one failed round uses up the attempts
        if (decide(port, error, attempts) == Verdict::kStop) return jobIsGoing(port);
    }
}

}  // namespace lpr
