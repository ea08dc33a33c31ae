// The RAW plug-in: a job's bytes written to one TCP connection to the printer, the end of the
// connection being the end of the job.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "plugins/frame/monitor_registry.h"
#include "plugins/frame/plugin_frame.h"
#include "plugins/raw/raw_records.h"
#include "portkit/job_map.h"
#include "portkit/mon_intf.h"
#include "portkit/nsapi.h"
#include "portkit/socket.h"
#include "portkit/spooler_queries.h"
#include "spooler/winspool.h"
#include "win/windows.h"

namespace {

// Longest single sleep while a job is watched. A deletion during a longer wait is therefore
// noticed after about two seconds at most, plus the time of the status query.
constexpr DWORD kJobCheckSleepMs = 2000;
constexpr DWORD kWouldBlockSleepMs = 30;
constexpr DWORD kResolveFailureSleepMs = 5000;
constexpr DWORD kCloseWaitSeconds = 10;
constexpr int kSendBufferSize = 16384;
constexpr UINT kStatusSending = 308, kStatusError = 309, kAskBeforeData = 315, kAskAfterData = 316;
// Bits of RawContext::flags. kFlagStarted also stands for one count in `transfers`, which endJob
// gives back.
constexpr DWORD kFlagStarted = 1, kFlagConnected = 2;

// What decide tells its caller: repeat the step, begin the job again, or end it. While connecting,
// the first two come to the same thing, because no data has gone out yet.
enum class Verdict { kGoOn, kStartOver, kStop };

class RawContext;

// One TCP connection over the dynamically loaded socket library. The library is started once with
// start() and serves many connections: each job opens one with connectTo and drops it with close
// or closeGracefully, while stop() ends both. The socket is non-blocking, so the waiting is done
// in ready().
class RawConnection : public CDSock {
public:
    // Safe to call repeatedly: a started library returns at once, so one WSAStartup is matched by
    // one WSACleanup in stop(). A failed start leaves started_ false, and a later call tries
    // again.
    bool start() {
        if (started_) return true;
        if (!module_ && LoadSocket() == 0) return false;
        WSADATA data;
        started_ = WSAStartup(IsWinSock2() ? MAKEWORD(2, 2) : MAKEWORD(1, 1), &data) == 0;
        return started_;
    }
    // The socket is closed before WSACleanup, since socket calls no longer work after the last
    // cleanup. Clearing started_ lets start() be used again and makes a second stop() harmless.
    void stop() {
        close();
        if (started_) WSACleanup();
        started_ = false;
    }
    ~RawConnection() override { stop(); }
    bool connected() const { return socket_ != INVALID_SOCKET; }

    // Expects `address` in network byte order and `port` in host order. It overwrites socket_, so
    // an earlier connection must be closed first; a failed attempt closes its own socket, which
    // allows the caller to loop.
    DWORD connectTo(ULONG address, USHORT port, DWORD timeoutSeconds) {
        socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ == INVALID_SOCKET) return static_cast<DWORD>(WSAGetLastError());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = address;
        ULONG on = 1;
        // Non-blocking mode is set before connecting, so that the attempt can be limited by
        // timeoutSeconds instead of the system's own, longer limit.
        ioctlsocket(socket_, FIONBIO, &on);
        int error = CDSock::connect(socket_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0
                        ? 0
                        : WSAGetLastError();
        // WSAEWOULDBLOCK is the normal answer here and means that the attempt is under way. Once
        // the socket is writable its result is read from SO_ERROR, where 0 stands for an
        // established connection.
        if (error == WSAEWOULDBLOCK) {
            error = ready(true, timeoutSeconds) ? 0 : WSAETIMEDOUT;
            if (error == 0) {
                int soError = 0, len = sizeof soError;
                getsockopt(socket_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
                error = soError;
            }
        }
        if (error) {
            closesocket(socket_);
            socket_ = INVALID_SOCKET;
            return static_cast<DWORD>(error);
        }
        int size = 0, length = sizeof size;  // enlarged to 16384 bytes, never made smaller
        getsockopt(socket_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), &length);
        if (size < kSendBufferSize) {
            size = kSendBufferSize;
            setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), sizeof size);
        }
        return 0;
    }
    // One send of what the socket takes, waiting at most the data timeout for room; 0 or an error.
    DWORD sendSome(const char* data, size_t size, DWORD timeoutSeconds, size_t& sent) {
        // Set before any return, so the caller can add `sent` to its progress whatever the result.
        sent = 0;
        if (!connected()) return WSAENOTCONN;
        if (!ready(true, timeoutSeconds)) return WSAETIMEDOUT;
        // The length is capped at 1 GiB because send takes an int. The socket may accept less than
        // offered; the caller moves on by `sent` and calls again with the rest.
        int n = send(socket_, data, static_cast<int>(std::min<size_t>(size, 1u << 30)), 0);
        if (n < 0) return static_cast<DWORD>(WSAGetLastError());
        sent = static_cast<size_t>(n);
        return 0;
    }
    // Ends the document in order: the send side is shut down, so the printer sees the end of the
    // data after the last queued byte. Then incoming data is read and thrown away until the
    // printer closes, an error occurs, or ten seconds pass in silence. Closing with unread input
    // could reset the connection and lose data still on its way.
    void closeGracefully() {
        if (!connected()) return;
        shutdown(socket_, SD_SEND);
        char drain[256];
        while (ready(false, kCloseWaitSeconds) && recv(socket_, drain, sizeof drain, 0) > 0) {
        }
        shutdown(socket_, SD_BOTH);
        close();
    }
    // Closes without waiting for the peer and can be called at any time, since the handle is reset
    // afterwards. The library stays started for the next job.
    void close() {
        if (connected()) closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }

private:
    // True when the socket can be written (or read) within the given seconds. A timeout and a
    // select error both give false. The set and the time are built anew for each call because
    // select changes the set; Winsock ignores the first argument.
    bool ready(bool write, DWORD seconds) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(static_cast<int>(socket_), &set);
        timeval wait{static_cast<time_t>(seconds), 0};
        return select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &wait) > 0;
    }
    SOCKET socket_ = INVALID_SOCKET;
    bool started_ = false;
};

// State of one RAW port, kept from job to job. The settings are read again at each startDocPort;
// the job fields are filled there and by writePort, and released by endJob. A non-null `printer`
// marks a job in progress: once endJob has cleared it, writePort and endDocPort return without
// touching the connection.
class RawContext : public PortContext {
public:
    RawContext(PMONITORINIT init, std::string name, DWORD portNr, DWORD dataTimeout)
        : PortContext(std::move(name)), init(init), portNr(portNr), dataTimeout(dataTimeout) {}
    // Covers a context that is destroyed while a job still holds its monitor and printer handle.
    // Deleting the connection also closes the socket and cleans up the socket library.
    ~RawContext() override {
        delete connection;
        delete jobMonitor;
        if (printer) ClosePrinter(printer);
    }

    // Everything before the last underscore: "lab_printer_3" gives "lab_printer", and a name
    // without an underscore is used whole.
    std::string server() const { return portName().substr(0, portName().rfind('_')); }

    void readSettings() {
        MonitorKey port = MonitorKey(init).open("Ports\\" + portName());
        // Without a key the current values stay as they are, including the mail settings.
        if (!port.valid()) return;
        std::string ui = port.getString("PortUI", 20);
        if (!ui.empty()) portUI = ui;
        port.getDword("PortNr", portNr);
        // Put back to 1 before the read, so that a value from an earlier read never stands in for
        // one that is no longer stored.
        retryInfinity = 1;
        port.getDword("RetryInfinity", retryInfinity);
        port.getDword("DataTimeout", dataTimeout);
        port.getDword("RetryInterval", retryInterval);
        port.getDword("RetryCount", retryCount);
        currentRetryInterval = retryInterval;
        MonitorKey env = port.open("ErrorEnv");
        // Cleared as a whole before the strings are copied. Each strncpy below stops one byte
        // short of its array, so the zero left there ends even a string that was cut.
        mail = MailSettings{};
        mail.smtpPort = 25, mail.popPort = 110, mail.timeout = 60;
        // A port without "ErrorEnv" ends up with mail switched off and the default ports and
        // timeout set just above.
        if (!env.valid()) return;
        env.getDword("EnableMail", mail.enableMail);
        std::strncpy(mail.sendTo, env.getString("Send To", 512).c_str(), sizeof mail.sendTo - 1);
        std::strncpy(mail.smtpServer, env.getString("SMTP Server", 128).c_str(),
                     sizeof mail.smtpServer - 1);
        env.getDword("SMTP Port", mail.smtpPort);
        env.getDword("TimeOut", mail.timeout);
        env.getDword("EnableUser", mail.enableUser);
        std::strncpy(mail.libraryPath, env.getString("Library Path", 522).c_str(),
                     sizeof mail.libraryPath - 1);
        std::strncpy(mail.functionName, env.getString("Function Name", 258).c_str(),
                     sizeof mail.functionName - 1);
    }
    // False when a key or value could not be written.
    bool writeSettings() const {
        MonitorKey port = MonitorKey(init).create("Ports\\" + portName());
        bool ok = port.valid();
        // The call stands left of `&& ok` throughout, so every value is still attempted after one
        // has failed, and the result remembers the failure.
        ok = port.setString("PortUI", portUI) && ok;
        ok = port.setDword("PortNr", portNr) && ok;
        ok = port.setDword("RetryInfinity", retryInfinity) && ok;
        ok = port.setDword("DataTimeout", dataTimeout) && ok;
        ok = port.setDword("RetryInterval", retryInterval) && ok;
        ok = port.setDword("RetryCount", retryCount) && ok;
        MonitorKey env = port.create("ErrorEnv");
        ok = env.valid() && ok;
        ok = env.setDword("EnableMail", mail.enableMail) && ok;
        // strnlen keeps the copy inside the array even when the text fills it without a closing
        // zero.
        ok = env.setString("Send To",
                           std::string(mail.sendTo, strnlen(mail.sendTo, sizeof mail.sendTo))) &&
             ok;
        ok = env.setString(
                 "SMTP Server",
                 std::string(mail.smtpServer, strnlen(mail.smtpServer, sizeof mail.smtpServer))) &&
             ok;
        ok = env.setDword("SMTP Port", mail.smtpPort) && ok;
        ok = env.setDword("TimeOut", mail.timeout) && ok;
        ok = env.setDword("EnableUser", mail.enableUser) && ok;
        ok = env.setString("Library Path",
                           std::string(mail.libraryPath,
                                       strnlen(mail.libraryPath, sizeof mail.libraryPath))) &&
             ok;
        ok = env.setString("Function Name",
                           std::string(mail.functionName,
                                       strnlen(mail.functionName, sizeof mail.functionName))) &&
             ok;
        return ok;
    }
    // Takes over all settings of a caller's record except the port name, which is fixed when the
    // context is built. Texts in the record may lack a terminator, so each is bounded here.
    void fromRecord(const RawConfigRecord& r) {
        size_t n = 0;
        while (n < 9 && r.portUI[n]) ++n;
        // At most nine UTF-16 units are read and at most seven characters kept, so "12345678"
        // becomes "1234567".
        portUI = winplat::fromWide(std::u16string(r.portUI, n)).substr(0, 7);
        portNr = r.portNr;
        dataTimeout = r.dataTimeout;
        retryInterval = r.retryInterval;
        retryCount = r.retryCount;
        mail = r.mail;
        // Forces an end on the four texts that this class later handles as strings.
        mail.sendTo[sizeof mail.sendTo - 1] = mail.smtpServer[sizeof mail.smtpServer - 1] = 0;
        mail.libraryPath[sizeof mail.libraryPath - 1] =
            mail.functionName[sizeof mail.functionName - 1] = 0;
        retryInfinity = r.retryInfinity;
    }
    void toRecord(RawConfigRecord& r) const {
        // Zeroing first ends the shorter texts copied below, and keeps leftover stack contents out
        // of the bytes handed to the caller.
        std::memset(&r, 0, sizeof r);
        std::u16string name = winplat::toWide(portName()), ui = winplat::toWide(portUI);
        // Lengths are limited in UTF-16 units and then doubled to bytes: the name to 1024 units
        // (2048 bytes), the port text to 8 units (16 bytes).
        std::memcpy(r.portName, name.data(), std::min<size_t>(name.size(), 1024) * 2);
        std::memcpy(r.portUI, ui.data(), std::min<size_t>(ui.size(), 8) * 2);
        r.portNr = portNr;
        r.dataTimeout = dataTimeout;
        r.retryInterval = retryInterval;
        r.retryCount = retryCount;
        r.mail = mail;
        r.retryInfinity = retryInfinity;
    }

    PMONITORINIT init;
    std::string portUI = "9100";
    DWORD portNr = kRawDefaultPort, dataTimeout = 10, retryInterval = 5, retryCount = 5,
          retryInfinity = 1;
    DWORD currentRetryInterval = 5;
    MailSettings mail{0, {}, {}, {}, 25, 110, {}, {}, {}, 60, 0, {}, {}, {}};
    // Opened at the start of a document and closed by endJob. Job control calls need it, so they
    // must come before endJob.
    HANDLE printer = nullptr;
    // bytesSent grows by a whole block when writePort has sent it. largestSize is the highest job
    // size seen so far and does not shrink during a job, even if the spooler reports less.
    uint64_t bytesSent = 0, largestSize = 0;
    UINT shownStatus = 0;  // the status text last given to the job
    std::string serverAddress = "127.0.0.1";
    // Zero when no transfer is under way; startDocPort refuses a new document while any bit is
    // set.
    DWORD flags = 0, jobId = 0;
    CMonIntf* jobMonitor = nullptr;
    PortHandleRecord* record = nullptr;
    RawConnection* connection = nullptr;
    std::string viewerPath;
};

RawContext* contextOf(PortHandleRecord* record) {
    return static_cast<RawContext*>(record->context);
}

// Gives the job a status text; the same text again (every send sets "sending") costs nothing.
void setStatus(RawContext& port, UINT id) {
    if (id == port.shownStatus) return;
    port.shownStatus = id;
    char text[128] = {};
    LoadStringA(frame::resourceModule(), id, text, sizeof text);
    if (port.printer) SetJobStatusString(port.printer, port.jobId, text);
}

// Progress messages are optional: without a job monitor they are dropped and the transfer goes on.
void post(RawContext& port, UINT message, LPARAM value) {
    if (port.jobMonitor && port.record)
        port.jobMonitor->MessagePost(message, port.record->printerId, value);
}

// Reports the job's outcome to the accounting hook, when there is one and it is enabled.
void tellHook(RawContext& port, DWORD status) {
    CNsapi* hook = frame::accountingHook();
    if (hook && hook->IsEnableNsapi() && port.record)
        hook->EndDocPort(port.record->portIdentity, status);
}

// True only when the spooler positively reports a deletion of the job or its printer. A failed
// query counts as "not going", so a passing spooler error does not end a job.
bool jobIsGoing(RawContext& port) {
    DWORD job = 0, printer = 0;
    if (GetJobStatus(port.printer, port.jobId, &job) &&
        (job & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)))
        return true;
    return GetPrinterStatus(port.printer, &printer) && (printer & PRINTER_STATUS_PENDING_DELETION);
}

// Waits while the job is paused; false when it or its printer is going away.
bool jobCheck(RawContext& port) {
    for (;;) {
        if (jobIsGoing(port)) return false;
        DWORD status = 0;
        // An unreadable status is treated like an unpaused job, so that a failing query cannot
        // hold the port in this loop.
        if (!GetJobStatus(port.printer, port.jobId, &status) || !(status & JOB_STATUS_PAUSED))
            return true;
        Sleep(kJobCheckSleepMs);
    }
}

// Sleeps in slices of at most two seconds and looks at the job after each: 5000 ms become 2000,
// 2000 and 1000. False means that the job or printer is going away; a pause of 0 returns true
// without looking.
bool pause(RawContext& port, DWORD milliseconds) {
    for (DWORD left = milliseconds; left > 0;) {
        DWORD step = std::min<DWORD>(left, kJobCheckSleepMs);
        Sleep(step);
        left -= step;
        if (jobIsGoing(port)) return false;
    }
    return true;
}

// The RAW retry decision after an error (0 or "would block" only wait a moment).
Verdict decide(RawContext& port, DWORD error, int& attempts, bool dataSent) {
    // Comes first, so that a paused job waits here without using up an attempt, and a deleted one
    // stops whatever the error was.
    if (!jobCheck(port)) return Verdict::kStop;
    if (error == 0 || error == WSAEWOULDBLOCK) {
        Sleep(kWouldBlockSleepMs);
        return Verdict::kGoOn;
    }
    setStatus(port, kStatusError);
    // With retryCount 5, failures one to four wait out the interval and go on; the fifth passes
    // this test. With 0 or 1 the very first failure does. The counter belongs to the caller, which
    // keeps it between calls.
    if (++attempts < static_cast<int>(port.retryCount)) {
        return pause(port, port.currentRetryInterval * 1000) && jobCheck(port) ? Verdict::kGoOn
                                                                               : Verdict::kStop;
    }
    // Reset so that a caller that carries on, as connect does, gets a full round of attempts
    // again.
    attempts = 0;
    if (port.retryInfinity == 1) return Verdict::kStartOver;
    // The mail goes out before the message box, because the box blocks this thread until somebody
    // answers it.
    if (port.mail.enableMail) {
        CCmSockErr report(static_cast<int>(error));
        report.AddPrinterInfo(port.printer);
        report.AddJobInfo(port.printer, port.jobId);
        CmMailSend(&port.mail, report);
    }
    char text[256] = {};
    LoadStringA(frame::resourceModule(), dataSent ? kAskAfterData : kAskBeforeData, text,
                sizeof text);
    // After data has gone out the box offers only OK, which stops the job. Before that it asks Yes
    // or No: Yes stops, No waits one interval and starts over.
    int answer = MessageBoxA(nullptr, text, CmGetWindowCaption(),
                             (dataSent ? MB_OK : MB_YESNO) | MB_ICONWARNING | MB_SETFOREGROUND);
    if (answer == IDOK || answer == IDYES) return Verdict::kStop;
    return pause(port, port.currentRetryInterval * 1000) ? Verdict::kStartOver : Verdict::kStop;
}

// Resolves the host and connects, again and again, until it succeeds or the job must stop. The
// name is resolved anew on each round, so a changed address is picked up. Failed lookups and
// failed connections share one attempt counter.
bool connect(RawContext& port) {
    int attempts = 0;
    for (;;) {
        if (jobIsGoing(port)) return false;
        std::string server = port.server();
        RawConnection& c = *port.connection;
        // A dotted address is used directly; INADDR_NONE means that the text is not one, and the
        // name is looked up. Both ways leave the address in network byte order, as connectTo
        // expects.
        ULONG address = c.inet_addr(server.c_str());
        DWORD error = 0;
        if (address == INADDR_NONE) {
            hostent* host = c.gethostbyname(server.c_str());
            if (host && host->h_addrtype == AF_INET && host->h_addr_list[0])
                std::memcpy(&address, host->h_addr_list[0], 4);
            else
                error = static_cast<DWORD>(c.WSAGetLastError() ? c.WSAGetLastError()
                                                               : WSAHOST_NOT_FOUND);
        }
        if (error) {
            setStatus(port, kStatusError);
            // This pause comes on top of the retry interval that decide may add, which spaces out
            // repeated name lookups.
            if (!pause(port, kResolveFailureSleepMs)) return false;
        } else {
            in_addr in;
            in.s_addr = address;
            port.serverAddress = c.inet_ntoa(in);
            // The retry interval also limits the connection attempt. At least one second is used,
            // because a wait of 0 would give up before the printer could answer.
            error = c.connectTo(address, static_cast<USHORT>(port.portNr),
                                std::max<DWORD>(port.currentRetryInterval, 1));
            if (error == 0) {
                port.currentRetryInterval = port.retryInterval;
                return true;
            }
            setStatus(port, kStatusError);
        }
        // Go on and start over both lead to another round: nothing has been sent, so there is
        // nothing to repeat.
        if (decide(port, error, attempts, false) == Verdict::kStop) return false;
    }
}

// Ends the job: out of the queue unless `keep`, connection closed, state released.
void endJob(RawContext& port, bool keep = false) {
    // Must precede ClosePrinter, which makes the handle unusable. The null checks and resets below
    // let endJob run on a job that was only partly set up.
    if (port.printer && !keep) SetJobA(port.printer, port.jobId, 0, nullptr, JOB_CONTROL_CANCEL);
    if (port.connection) port.connection->close();
    // Takes back the count added by writePort, and only if it was added; deletePort relies on this
    // number to know that the port is idle.
    if (port.flags & kFlagStarted) port.transfers--;
    port.flags = 0;
    if (port.printer) ClosePrinter(port.printer);
    port.printer = nullptr;
    delete port.jobMonitor;
    port.jobMonitor = nullptr;
}

// ---- configuration commands --------------------------------------------------------------------

DWORD addPort(PBYTE input, DWORD cbInput, PBYTE, DWORD, PDWORD, AddPortCallback add) {
    // Checks the length before the copy below, which reads a full record. The copy also frees the
    // code from the alignment of the caller's buffer.
    if (!input || cbInput < sizeof(RawConfigRecord)) return ERROR_INVALID_PARAMETER;
    RawConfigRecord record;
    std::memcpy(&record, input, sizeof record);
    size_t n = 0;
    while (n < 1024 && record.portName[n]) ++n;
    std::string name = winplat::fromWide(std::u16string(record.portName, n));
    if (name.empty()) return ERROR_INVALID_NAME;
    auto* context = new (std::nothrow)
        RawContext(frame::monitorInit(), name, record.portNr, record.dataTimeout);
    if (!context) return ERROR_NOT_ENOUGH_MEMORY;
    context->fromRecord(record);
    if (!add) {
        delete context;
        return ERROR_GEN_FAILURE;
    }
    // The settings are stored before the port is announced through `add`, so a port that cannot be
    // saved is never added.
    MonitorKey port = MonitorKey(frame::monitorInit()).create("Ports\\" + name);
    bool ok =
        port.setString("Server Name", context->server()) && port.setDword("Protocol", kProtocolRaw);
    ok = context->writeSettings() && ok;
    if (!ok) {  // a port without its values would vanish at the next start: say so
        delete context;
        return ERROR_CANTWRITE;
    }
    // On success the context is left to the port list; on refusal it is still owned here and
    // deleted.
    if (!add(name.c_str(), &frame::pluginInfo(), context)) {
        delete context;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

// Expects a zero-terminated UTF-16 port name and returns its stored settings as a RawConfigRecord.
// A temporary context does the reading, so a port in use is not touched.
DWORD getConfigPort(PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput, PDWORD needed,
                    AddPortCallback) {
    if (!input || !needed) return ERROR_INVALID_PARAMETER;
    std::u16string wide;
    bool terminated = false;
    // Units are put together from two bytes, low byte first, so the input needs no alignment: 0x41
    // 0x00 gives "A". An odd last byte is ignored, and a name without a terminator inside cbInput
    // is rejected.
    for (DWORD i = 0; i + 1 < cbInput; i += 2) {
        char16_t c = static_cast<char16_t>(input[i] | (input[i + 1] << 8));
        if (c == 0) {
            terminated = true;
            break;
        }
        wide.push_back(c);
    }
    if (!terminated) return ERROR_INVALID_PARAMETER;
    *needed = sizeof(RawConfigRecord);
    // The needed size is already set, so a caller can ask with no buffer, allocate, and call
    // again.
    if (!output || cbOutput < sizeof(RawConfigRecord)) return ERROR_INSUFFICIENT_BUFFER;
    RawContext context(frame::monitorInit(), winplat::fromWide(wide), kRawDefaultPort, 10);
    context.readSettings();
    RawConfigRecord record;
    context.toRecord(record);
    std::memcpy(output, &record, sizeof record);
    return ERROR_SUCCESS;
}

// Writes the record's settings to the registry through a temporary context. The live port is not
// changed here; it reads the new values when its next document starts.
DWORD setConfigPort(PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput, PDWORD needed,
                    AddPortCallback) {
    if (!input || cbInput < sizeof(RawConfigRecord) || !needed) return ERROR_INVALID_PARAMETER;
    *needed = sizeof(DWORD);
    if (!output || cbOutput < sizeof(DWORD)) return ERROR_INSUFFICIENT_BUFFER;
    // The result is 0 in the output until the settings are written, then 1, so the buffer is
    // defined on the ERROR_CANTWRITE path too.
    DWORD result = 0;
    std::memcpy(output, &result, sizeof result);
    RawConfigRecord record;
    std::memcpy(&record, input, sizeof record);
    // Stops after 1024 units, in case the name arrives without a terminator.
    size_t n = 0;
    while (n < 1024 && record.portName[n]) ++n;
    RawContext context(frame::monitorInit(), winplat::fromWide(std::u16string(record.portName, n)),
                       kRawDefaultPort, 10);
    context.fromRecord(record);
    if (!context.writeSettings()) return ERROR_CANTWRITE;
    result = 1;
    std::memcpy(output, &result, sizeof result);
    return ERROR_SUCCESS;
}

// The null pair marks the end of the table.
const XcvCommandEntry kCommands[] = {
    {u"RAW:AddPort", addPort},
    {u"RAW:GetConfigPort", getConfigPort},
    {u"RAW:SetConfigPort", setConfigPort},
    {nullptr, nullptr},
};

// Same rule as RawContext::server(), for callers that have only the port name. The two must stay
// in step.
std::string hostOfPort(const std::string& name) {
    return name.substr(0, name.rfind('_'));
}

PortContext* createPort(PMONITORINIT init, HANDLE key, LPCSTR name) {
    if (!name) return nullptr;
    MonitorKey portKey = MonitorKey::borrowed(init, key);
    // The fallback of 30 seconds goes to a port whose key has no "DataTimeout"; the record
    // commands start from 10 instead.
    DWORD portNr = kRawDefaultPort, dataTimeout = 30;
    portKey.getDword("PortNr", portNr);
    portKey.getDword("DataTimeout", dataTimeout);
    auto* context = new (std::nothrow) RawContext(init, name, portNr, dataTimeout);
    if (context) context->readSettings();
    return context;
}

BOOL deletePort(PMONITORINIT init, DWORD, PortHandleRecord* record) {
    RawContext& port = *contextOf(record);
    // While a transfer is counted, its job still uses this context, so deletion is refused.
    if (port.transfers.load() > 0) return FALSE;
    MonitorKey ports = MonitorKey(init).open("Ports", KEY_ALL_ACCESS);
    // The subkey goes first, because Windows does not delete a registry key that still has
    // subkeys.
    ports.open(port.portName(), KEY_ALL_ACCESS).deleteKey("ErrorEnv");
    BOOL removed = ports.deleteKey(port.portName()) == ERROR_SUCCESS ? TRUE : FALSE;
    frame::reportDeletedPort(port.portName());
    return removed;
}

// ---- the job ------------------------------------------------------------------------------

BOOL openPort(LPCSTR, PortHandleRecord* record) {
    return frame::openConnection(contextOf(record)->connection,
                                 [] { return new (std::nothrow) RawConnection; });
}

// Prepares a document without contacting the printer: it opens the printer handle and job monitor,
// reads the settings and checks the job. The connection waits for the first writePort, so a job
// without data never opens one.
BOOL startDocPort(PortHandleRecord* record, LPCSTR, LPBYTE) {
    RawContext& port = *contextOf(record);
    if (port.flags) return FALSE;
    port.record = record;
    port.jobId = record->jobId;
    port.largestSize = port.bytesSent = 0;
    port.shownStatus = 0;
    if (!frame::beginJob(port.init, port.viewerPath, port.jobMonitor, record->printerName,
                         port.printer)) {
        endJob(port);
        return FALSE;
    }
    // Read for every document, so settings changed since the last one take effect here and stay
    // the same until the job ends.
    port.readSettings();
    if (frame::printsDirectly(port.printer) || !IsTrueJob(port.printer, port.jobId)) {
        endJob(port);
        // Set after endJob, whose own system calls could replace the error code.
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The job can run without a monitor; it then simply shows no progress. The job is entered in
    // the map before the start message is posted, so the receiver finds it there.
    if (port.jobMonitor) {
        port.jobMonitor->ExecuteViewer(1);
        port.jobMonitor->SetJobInfoToMap(port.printer, record->printerId, port.jobId, nullptr);
        port.jobMonitor->HandleMessagePost(kMsgJobStart, record->printerId);
    }
    return TRUE;
}

// Sends one block of the document, connecting on the first call. It returns TRUE even when the job
// fails, and the outcome shows in `written`: the full size when the block was sent or the job was
// handed back for a restart, 0 when the job was stopped.
BOOL writePort(PortHandleRecord* record, LPBYTE data, DWORD size, LPDWORD written) {
    RawContext& port = *contextOf(record);
    *written = 0;
    // An earlier block already ended the job, so the remaining ones are turned away without a
    // send.
    if (!port.printer) return TRUE;
    DWORD jobSize = GetJobSize(port.printer, port.jobId);
    // A job may still be spooling, so the size is the largest of three figures. With 45000 known,
    // 50000 sent and 40000 reported, it becomes 50000 and counts as grown.
    uint64_t largest = std::max<uint64_t>(port.largestSize, port.bytesSent);
    if (jobSize != CM_JOB_SIZE_FAILED) largest = std::max<uint64_t>(largest, jobSize);
    bool grew = largest > port.largestSize;
    port.largestSize = largest;
    if (!(port.flags & kFlagStarted)) {
        // Set before connecting, so that a failed connection also passes through endJob with its
        // transfer counted back.
        port.flags |= kFlagStarted;
        port.transfers++;
        if (!connect(port)) {
            post(port, kMsgTransferEnded, 1);
            endJob(port);
            return TRUE;
        }
        port.flags |= kFlagConnected;
        post(port, kMsgTransferBegins, static_cast<LPARAM>(port.largestSize));
        // The message just posted carried the current size; a second one about growth would repeat
        // it.
        grew = false;
    }
    if (grew) post(port, kMsgJobGrew, static_cast<LPARAM>(port.largestSize));
    int attempts = 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    for (size_t done = 0; done < size;) {
        size_t sent = 0;
        // May take only part of the rest: of 10000 bytes, 4000 may go first, and the next round
        // then offers the remaining 6000.
        DWORD error = port.connection->sendSome(bytes + done, size - done, port.dataTimeout, sent);
        if (error == 0 && sent > 0) {
            done += sent;
            setStatus(port, kStatusSending);
            continue;
        }
        // `done` is added because bytesSent does not yet include this block; even one byte of it
        // changes the question that decide asks.
        Verdict v = decide(port, error, attempts, port.bytesSent + done > 0);
        if (v == Verdict::kGoOn) continue;
        if (v == Verdict::kStop) {
            post(port, kMsgTransferEnded, 1);
            tellHook(port, kTallyJobFailed);
            endJob(port);
            return TRUE;
        }
        // Start over: the spooler sends the job again from its first byte.
        SetJobA(port.printer, port.jobId, 0, nullptr, JOB_CONTROL_RESTART);
        tellHook(port, kTallyJobRestarted);
        // The restart request above needs the open handle, so it precedes endJob. `keep` is true,
        // because cancelling would remove the very job that is to be sent again.
        endJob(port, true);
        *written = size;
        return TRUE;
    }
    post(port, kMsgBytesSent, static_cast<LPARAM>(size));
    port.bytesSent += size;
    *written = size;
    return TRUE;
}

// Finishes a document in one of four ways: nothing to do when the job has already ended, failed
// when it is being deleted, kept when the spooler is restarting it, and otherwise closed and
// reported as sent.
BOOL endDocPort(PortHandleRecord* record) {
    RawContext& port = *contextOf(record);
    if (record->jobId == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        MessageBoxA(nullptr, "JobID Error", "EndDocPort", MB_OK);
        return FALSE;
    }
    if (!port.printer) return TRUE;
    if (jobIsGoing(port)) {
        post(port, kMsgTransferEnded, 1);
        tellHook(port, kTallyJobFailed);
        endJob(port);
        return TRUE;
    }
    DWORD status = 0;
    // A restarting job stays in the queue, so it is released with `keep` and not reported as sent.
    if (GetJobStatus(port.printer, port.jobId, &status) && (status & JOB_STATUS_RESTART)) {
        tellHook(port, kTallyJobRestarted);
        endJob(port, true);
        return TRUE;
    }
    DWORD jobSize = GetJobSize(port.printer, port.jobId);
    uint64_t largest = std::max<uint64_t>(port.largestSize, port.bytesSent);
    if (jobSize != CM_JOB_SIZE_FAILED) largest = std::max<uint64_t>(largest, jobSize);
    // Compared before largestSize is updated, so the viewer hears of a last growth ahead of the
    // end message.
    if (largest > port.largestSize) post(port, kMsgJobGrew, static_cast<LPARAM>(largest));
    port.largestSize = largest;
    post(port, kMsgTransferEnded, 0);
    tellHook(port, kTallyJobSent);
    port.connection->closeGracefully();  // the close ends the data
    // Sent while the handle is still open, and after the graceful close has given the printer time
    // to take the last data.
    SetJobA(port.printer, port.jobId, 0, nullptr, JOB_CONTROL_SENT_TO_PRINTER);
    endJob(port);
    return TRUE;
}

// Shuts down the socket library but keeps the connection object, which the context deletes;
// start() can bring it back into use.
BOOL closePort(PortHandleRecord* record) {
    RawContext& port = *contextOf(record);
    if (port.connection) port.connection->stop();
    return TRUE;
}

}  // namespace

// Needs extern, since a const object at namespace scope is otherwise private to its translation
// unit. The null entries mean that there is no property page and no configuration dialog here.
extern const PluginProtocol kPluginProtocol = {
    .id = kProtocolRaw,
    .name = "RAW",
    .description = u"Tarel RAW Plugin",
    .spoolFilePattern = "*.RAW",
    .resourceTag = "CRaw",
    .commands = kCommands,
    .hostOfPort = hostOfPort,
    .createPort = createPort,
    .openPort = openPort,
    .startDocPort = startDocPort,
    .writePort = writePort,
    .endDocPort = endDocPort,
    .closePort = closePort,
    .deletePort = deletePort,
    .createPortPage = nullptr,
    .destroyPortPage = nullptr,
    .configurePortUI = nullptr,
};
