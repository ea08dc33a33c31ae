// "portwise spooler|printer|port|print|jobs|job|xcv": the spooler for people.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "messages.h"
#include "port_transceiver.h"
#include "progress.h"
#include "spooler/service.h"
#include "win/windows.h"

// POSIX leaves it to the program to declare this. spoolerStart hands it to posix_spawn so that the
// daemon gets the same environment as this command.
extern char** environ;

namespace spool {
// The callers here take 0 to mean that no spooler is running and any other value as the daemon's
// process id.
DWORD remoteSpoolerPid();
// Returns 0 when the request was accepted, otherwise an error code that spoolerStop turns into
// text.
DWORD remoteSpoolerShutdown();
}  // namespace spool

namespace portwise {

// Takes the path of the running executable, converts it to native form and cuts it at the last
// slash: /opt/pw/portwise becomes /opt/pw. Without a slash the whole string is returned, because
// rfind then gives npos. spoolerStart looks for the daemon in this folder.
std::string programFolder() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string native = winplat::toNativePath(std::string(path, n));
    return native.substr(0, native.rfind('/'));
}

namespace {

// How long "spooler start" and "spooler stop" wait for the daemon to come up or go away.
constexpr auto kDaemonWait = std::chrono::seconds(10);
// How often "print --wait" looks at its job.
constexpr auto kProgressInterval = std::chrono::milliseconds(10);
// Piece of a file handed to WritePrinter at a time.
constexpr size_t kPrintPiece = 1 << 20;

// Set by SIGINT and SIGTERM while a job is waited for.
volatile sig_atomic_t interrupted = 0;

// A signal handler may do very little, so it only sets the flag. The loops in print and waitForJob
// test it and do the clearing up in ordinary code.
void noteInterrupt(int) {
    interrupted = 1;
}

// From here on SIGINT and SIGTERM end the wait for a job instead of the program.
void catchInterrupts() {
    // The empty braces zero sa_flags, so SA_RESTART is not set. A blocked read in print therefore
    // returns with EINTR on a signal and its loop gets to test the flag, instead of the read
    // quietly going on.
    struct sigaction action {};
    action.sa_handler = noteInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The shell convention of 128 plus the signal number, here for SIGINT (2). The same code is used
// when SIGTERM ended the wait.
constexpr int kExitInterrupted = 130;

// Owns one spooler handle and closes it when the scope ends, which is what lets the functions
// below return early at any step. Keep each object in one place: a copy would close the same
// handle a second time.
class Printer {
public:
    // The name may be a printer or a transceiver object such as ",XcvMonitor Local Port". When it
    // returns false, the reason is in GetLastError, so callers build their message before making
    // another call. Open an object once only, since a second open would overwrite the first handle
    // without closing it.
    bool open(const std::string& name, ACCESS_MASK access = 0) {
        PRINTER_DEFAULTSA defaults{nullptr, nullptr, access};
        return OpenPrinterA(const_cast<LPSTR>(name.c_str()), &h_, &defaults);
    }
    ~Printer() {
        // The handle is null if open was never called, and then there is nothing to close.
        if (h_) ClosePrinter(h_);
    }
    HANDLE get() const { return h_; }

private:
    HANDLE h_ = nullptr;
};

// Fetches a level of records with the two-call pattern of the Enum calls.
template <typename Call>
std::vector<BYTE> twoCalls(Call call, DWORD& returned) {
    DWORD needed = 0;
    returned = 0;
    // This call has no buffer and serves only to learn the size; its result is ignored because a
    // failure for want of space is the normal case.
    call(nullptr, 0, &needed, &returned);
    std::vector<BYTE> buffer(needed);
    // The comma makes both resets part of the if. An empty buffer with a count of 0 can mean that
    // nothing is there or that the call failed, so callers tell the two apart by GetLastError. The
    // strings in the records point into the buffer, which must therefore outlive their use.
    if (!needed || !call(buffer.data(), needed, &needed, &returned)) buffer.clear(), returned = 0;
    return buffer;
}

// The status is a set of bits, so several words can apply. They are joined in table order:
// JOB_STATUS_PRINTING with JOB_STATUS_PAUSED gives "paused,printing". A status with none of the
// listed bits reads "queued".
std::string jobStatusText(DWORD status) {
    static const std::pair<DWORD, const char*> names[] = {
        {JOB_STATUS_PAUSED, "paused"},     {JOB_STATUS_ERROR, "error"},
        {JOB_STATUS_DELETING, "deleting"}, {JOB_STATUS_SPOOLING, "spooling"},
        {JOB_STATUS_PRINTING, "printing"}, {JOB_STATUS_PRINTED, "printed"},
        {JOB_STATUS_DELETED, "deleted"},   {JOB_STATUS_RESTART, "restarting"},
    };
    std::string text;
    for (auto& [bit, name] : names)
        if (status & bit) text += (text.empty() ? "" : ",") + std::string(name);
    return text.empty() ? "queued" : text;
}

// Starting is done when the daemon answers, not when its process exists. The function spawns it,
// then asks for its pid every 20 ms until it answers, its process ends or kDaemonWait runs out. A
// spooler that already runs counts as success, so the command can be repeated.
int spoolerStart() {
    if (DWORD pid = spool::remoteSpoolerPid()) {
        std::printf("spooler already running (pid %u)\n", pid);
        return kExitOk;
    }
    std::string daemon = programFolder() + "/spoold";
    std::string log = winplat::stateFolder() + "/spoold.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Opened for appending, so the log keeps what earlier runs wrote.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added. Descriptor 1 must already be the log when it
    // is duplicated, or stderr would go to this command's own output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own detaches the daemon from the terminal, so Ctrl-C there or closing the
    // terminal does not take it down with the command.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char* argv[] = {daemon.data(), nullptr};
    pid_t pid;
    // posix_spawn returns the error number and does not report it through errno, which is why the
    // message below uses rc.
    int rc = posix_spawn(&pid, daemon.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(kExitFailed, "cannot start " + daemon + ": " + std::strerror(rc));
    auto deadline = std::chrono::steady_clock::now() + kDaemonWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (DWORD running = spool::remoteSpoolerPid()) {
            std::printf("spooler running (pid %u)\n", running);
            return kExitOk;
        }
        int status;
        // With WNOHANG this gives 0 while the child still runs and its pid once it has ended.
        // Leaving the loop then saves the rest of the ten seconds; a timeout reaches the same
        // message below.
        if (waitpid(pid, &status, WNOHANG) == pid) break;  // it gave up; its log says why
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The daemon's last word says why.
    std::ifstream in(log);
    // Reads through to the end and keeps the last line that is not blank. If the log cannot be
    // opened, last stays empty and the message just names the log's path.
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    return fail(kExitFailed, "the spooler did not start" + (last.empty() ? "" : ": " + last) +
                                 " (log: " + log + ")");
}

// Gone, or a zombie that nobody has reaped yet.
bool processGone(DWORD pid) {
    // Signal 0 delivers nothing and only checks that the process exists. Other errors do not count
    // as gone: EPERM, for one, means that it exists but belongs to another user.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The line looks like "1234 (spoold) Z 1 ...", with the state letter two places after the
    // closing parenthesis. The search runs from the right because the name inside may itself
    // contain spaces or parentheses. If the file could not be read, the line is empty and the
    // answer is false; the next poll then settles it through kill.
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

int spoolerStop() {
    // The pid has to be fetched before the shutdown request, because afterwards there may be no
    // spooler left to ask. The loop below watches this one process.
    DWORD pid = spool::remoteSpoolerPid();
    if (!pid) {
        std::printf("spooler not running\n");
        return kExitOk;
    }
    // Acceptance of the request is not yet the end of the daemon, hence the wait below for its
    // process to go away.
    if (DWORD e = spool::remoteSpoolerShutdown())
        return fail(kExitFailed,
                    std::string("cannot stop the spooler: ") + winplat::describeError(e));
    auto deadline = std::chrono::steady_clock::now() + kDaemonWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (processGone(pid)) {
            std::printf("spooler stopped\n");
            return kExitOk;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The text repeats the value of kDaemonWait; change the two together.
    return fail(kExitFailed, "the spooler did not stop within 10 seconds");
}

// Unlike spoolerStop, this returns a failure code when nothing runs, so that a script can test the
// state by the exit code alone.
int spoolerStatus() {
    if (DWORD pid = spool::remoteSpoolerPid()) {
        std::printf("spooler running (pid %u)\n", pid);
        return kExitOk;
    }
    std::printf("spooler not running\n");
    return kExitFailed;
}

// Compares names without regard to case. False means either that the port is not there or that the
// list could not be fetched; printerAdd looks at GetLastError straight afterwards to tell which.
bool portExists(const std::string& port) {
    DWORD returned = 0;
    auto buffer = twoCalls([](LPBYTE b, DWORD n, LPDWORD need,
                              LPDWORD ret) { return EnumPortsA(nullptr, 1, b, n, need, ret); },
                           returned);
    auto* ports = reinterpret_cast<PORT_INFO_1A*>(buffer.data());
    for (DWORD i = 0; i < returned; ++i)
        if (lstrcmpiA(ports[i].pName, port.c_str()) == 0) return true;
    return false;
}

// Adds a file path as a port of the built-in local monitor.
int addFilePort(const std::string& path) {
    // Ports are added through the monitor's transceiver object, which is opened like a printer but
    // with administer access.
    Printer xcv;
    if (!xcv.open(",XcvMonitor Local Port", SERVER_ACCESS_ADMINISTER))
        return fail(kExitFailed, lastError("cannot add the port " + path));
    std::u16string name = winplat::utf8ToWide(path);
    // There are two results to look at. XcvDataW itself fails when the call could not be made,
    // while status carries the monitor's own answer to AddPort.
    DWORD needed = 0, status = 0;
    // The size is in bytes and includes the terminator: "/tmp/out" has 8 characters, so (8 + 1) *
    // 2 = 18 is passed.
    if (!XcvDataW(xcv.get(), u"AddPort", reinterpret_cast<PBYTE>(name.data()),
                  static_cast<DWORD>((name.size() + 1) * 2), nullptr, 0, &needed, &status))
        return fail(kExitFailed, lastError("cannot add the port " + path));
    // A port that is already there serves as well as a new one, so this answer counts as success.
    if (status != ERROR_SUCCESS && status != ERROR_ALREADY_EXISTS)
        return fail(kExitFailed, failure("cannot add the port " + path, status));
    return kExitOk;
}

// Makes sure the port exists, creating it if it is an absolute path, and only then adds the
// printer. A port created here stays when adding the printer fails.
int printerAdd(const std::string& name, const std::string& port) {
    if (!portExists(port)) {
        // Must directly follow portExists, whose last error it reads. Without it, a stopped
        // spooler would be reported as an unknown port.
        if (GetLastError() == RPC_S_SERVER_UNAVAILABLE) return fail(kExitFailed, kSpoolerNotRunning);
        // The test for an empty name comes first, and only a leading slash allows a new port. A
        // mistyped port name is thus refused rather than turned into a file.
        if (port.empty() || port[0] != '/')
            return fail(kExitUsage, "unknown port '" + port +
                                        "': give an existing port or an absolute file path");
        // addFilePort has already printed its message when it returns a nonzero code, so the code
        // is just passed on.
        if (int rc = addFilePort(port)) return rc;
    }
    // The braces zero the fields that are not set below. The casts are needed because the record
    // has non-const string pointers.
    PRINTER_INFO_2A info{};
    info.pPrinterName = const_cast<LPSTR>(name.c_str());
    info.pPortName = const_cast<LPSTR>(port.c_str());
    info.pDriverName = const_cast<LPSTR>("Generic / Text Only");
    // Returns a handle to the new printer rather than a yes or no. It is not needed further and
    // has to be closed, which happens below.
    HANDLE h = AddPrinterA(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    if (!h) {
        // Saved at once, as the steps that build the messages could change the last error.
        DWORD e = GetLastError();
        if (e == ERROR_INVALID_PRINTER_NAME)
            return fail(kExitFailed, "cannot add printer " + name +
                                         ": not a usable printer name (up to 220 characters, "
                                         "none of them ',', '\\', '!' or a control character)" +
                                         systemError(e));
        if (e == ERROR_PRINTER_ALREADY_EXISTS)
            return fail(kExitFailed, failure("cannot add printer " + name, e) +
                                         "; see `portwise printer list`");
        return fail(kExitFailed, failure("cannot add printer " + name, e, onPort(port)));
    }
    ClosePrinter(h);
    std::printf("added printer %s on port %s\n", name.c_str(), port.c_str());
    return kExitOk;
}

// The local printers at `level`; false when the spooler is not running.
bool localPrinters(DWORD level, std::vector<BYTE>& buffer, DWORD& count) {
    buffer = twoCalls(
        [level](LPBYTE b, DWORD n, LPDWORD need, LPDWORD ret) {
            return EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, level, b, n, need, ret);
        },
        count);
    // Relies on the last error left by twoCalls, so no other call may come between. An empty list
    // with a running spooler gives true and a count of 0, and the loops of the callers then do
    // nothing.
    return GetLastError() != RPC_S_SERVER_UNAVAILABLE;
}

int printerList() {
    DWORD returned = 0;
    std::vector<BYTE> buffer;
    // Level 2 is asked for because port, job count and status are all printed; jobs gets by with
    // the smaller level 5 record.
    if (!localPrinters(2, buffer, returned)) return fail(kExitFailed, kSpoolerNotRunning);
    auto* printers = reinterpret_cast<PRINTER_INFO_2A*>(buffer.data());
    for (DWORD i = 0; i < returned; ++i)
        std::printf("%s\t%s\t%u job(s)%s\n", printers[i].pPrinterName, printers[i].pPortName,
                    printers[i].cJobs,
                    (printers[i].Status & PRINTER_STATUS_PRINTING) ? "\tprinting" : "");
    return kExitOk;
}

int printerDelete(const std::string& name) {
    Printer p;
    // DeletePrinter is tried only after a successful open, and the last error belongs to whichever
    // of the two failed. Deleting does not close the handle; the destructor does that.
    if (!p.open(name, PRINTER_ALL_ACCESS) || !DeletePrinter(p.get()))
        return fail(kExitFailed, lastError("cannot delete printer " + name, onPrinter(name)));
    std::printf("deleted printer %s\n", name.c_str());
    return kExitOk;
}

}  // namespace

int listPorts() {
    DWORD returned = 0;
    auto buffer = twoCalls([](LPBYTE b, DWORD n, LPDWORD need,
                              LPDWORD ret) { return EnumPortsA(nullptr, 2, b, n, need, ret); },
                           returned);
    // An empty buffer alone does not say why it is empty. The error is read directly after the
    // call, before anything can change it.
    if (GetLastError() == RPC_S_SERVER_UNAVAILABLE) return fail(kExitFailed, kSpoolerNotRunning);
    auto* ports = reinterpret_cast<PORT_INFO_2A*>(buffer.data());
    for (DWORD i = 0; i < returned; ++i)
        std::printf("%s\t%s\n", ports[i].pPortName, ports[i].pMonitorName);
    return kExitOk;
}

namespace {

// How long to wait before looking at a job again: the usual interval, shorter as the job nears
// its end at the pace it has been going and just after all of it went out, so that the wait ends
// soon after the job does. `finishing` is how long all of it has been out (negative: not yet).
std::chrono::microseconds nextLook(uint64_t sent, uint64_t size, double bytesPerMicrosecond,
                                   std::chrono::microseconds finishing) {
    constexpr std::chrono::microseconds kSoonest(1000);
    constexpr std::chrono::microseconds kQuickWhileFinishing(200000);  // then back to usual
    const auto usual = std::chrono::duration_cast<std::chrono::microseconds>(kProgressInterval);
    // For the first 200 ms after the last byte went out the answer is 1 ms, then the usual 10 ms
    // again, so a port that is slow to finish is not polled hard for long. The caller's -1 passes
    // on to the estimate below.
    if (finishing.count() >= 0) return finishing < kQuickWhileFinishing ? kSoonest : usual;
    // Without a measured pace there is nothing to estimate from. This line also keeps the division
    // below from a zero divisor and the unsigned subtraction from wrapping when sent is beyond
    // size.
    if (bytesPerMicrosecond <= 0 || sent >= size) return usual;
    // With 500,000 bytes left at 100 bytes per microsecond, this is 5,000 microseconds, so the
    // next look comes in 5 ms. With 50,000 left it is 500, which the last line raises to 1,000.
    double left = static_cast<double>(size - sent) / bytesPerMicrosecond;
    // Compared while still a double, so a huge estimate from a very slow port never reaches the
    // conversion to an integer.
    if (left >= static_cast<double>(usual.count())) return usual;
    return std::max(kSoonest, std::chrono::microseconds(static_cast<long long>(left)));
}

// Below a minute one decimal is shown, so 4.26 gives "4.3 s"; from a minute on, durationText words
// it. The choice is made before rounding: 59.97 still takes the first form and shows as "60.0 s".
std::string seconds(double s) {
    char text[32];
    if (s < 60)
        std::snprintf(text, sizeof text, "%.1f s", s);
    else
        std::snprintf(text, sizeof text, "%s", durationText(s).c_str());
    return text;
}

// What a job waited for is doing now.
JobProgress progressOf(DWORD status, const std::string& text, uint64_t sent, uint64_t size) {
    JobProgress p;
    p.done = sent;
    p.total = size;
    p.status = text;
    // Printing is tested before spooling, since a job can have both bits while it is sent as it is
    // still being written. With 5,000 of 5,000 bytes out the phase is kAtPrinter; with a size of 0
    // it stays kSending, because nothing can be called complete yet.
    if (status & JOB_STATUS_PRINTING)
        p.phase = size > 0 && sent >= size ? Phase::kAtPrinter : Phase::kSending;
    else if (status & JOB_STATUS_SPOOLING)
        p.phase = sent ? Phase::kSending : Phase::kWaiting;
    else
        p.phase = Phase::kWaiting;
    // Fills in a word only where the port gave no text of its own, and only for a waiting job; the
    // other phases may go without one.
    if (p.phase == Phase::kWaiting && p.status.empty())
        p.status = (status & JOB_STATUS_PAUSED) ? "paused" : "queued";
    return p;
}

// Follows a job until it leaves the queue; 0 only when it was sent. `since`: when the job began
// (its spooling, for a job just printed); `size`: its bytes as far as known.
int waitForJob(HANDLE printer, const std::string& printerName, DWORD jobId,
               ProgressReporter& progress, std::chrono::steady_clock::time_point since,
               uint64_t size = 0) {
    using Clock = std::chrono::steady_clock;
    // These two remember the previous look. Pace is measured from one look to the next, so it
    // follows a port that speeds up or slows down.
    uint64_t lastSent = 0;
    Clock::time_point lastTime = Clock::now();
    double pace = 0;                          // bytes per microsecond
    std::optional<Clock::time_point> allOut;  // since when all of the job was sent
    // Kept apart from since, which may lie well before this point when the job was spooled first.
    // The quick looks below count from the start of the wait.
    const Clock::time_point waitingSince = Clock::now();
    // A short job is done within this time: looking often meanwhile ends its wait promptly.
    constexpr auto kQuickStart = std::chrono::milliseconds(30);
    const std::string job = "job " + std::to_string(jobId);
    const std::string resume = "`portwise job resume " + printerName + " " + std::to_string(jobId) +
                               "`";
    const std::string cancel = "`portwise job cancel " + printerName + " " + std::to_string(jobId) +
                               "`";
    // Each round tests for an interrupt, reads the job, reports progress and sleeps. The only way
    // on to the code below the loop is the break for a job that left the queue; other exits return
    // from within.
    for (;;) {
        // An interrupt ends only the waiting. The document is already complete in the queue, so
        // the job is left there and the message tells how to cancel it.
        if (interrupted) {
            progress.clear();
            return fail(kExitInterrupted,
                        job + " stays queued on " + printerName + "; cancel it with " + cancel);
        }
        auto interval = std::chrono::duration_cast<std::chrono::microseconds>(kProgressInterval);
        BYTE buffer[4096];
        DWORD needed = 0;
        if (GetJobA(printer, jobId, 2, buffer, sizeof buffer, &needed)) {
            auto* info = reinterpret_cast<JOB_INFO_2A*>(buffer);
            spool::JobData data;
            uint64_t sent = 0;
            // The byte count sent comes from the service, while the status and its text come from
            // the GetJobA record. If the service cannot supply it, sent stays 0 and the wait still
            // works, without a pace.
            if (spool::Service* s = spool::service()) {
                if (s->getJob(info->pPrinterName, jobId, data) == ERROR_SUCCESS)
                    sent = data.bytesSent;
            }
            // Keeps the largest size seen, beginning with what the caller knew. The final summary
            // needs it after the job, and its record with it, has left the queue.
            size = std::max(size, data.size);
            std::string statusText = info->pStatus ? info->pStatus : "";
            // A job held like this would not leave the queue by itself, so waiting on would never
            // end. The job is not cancelled; the message offers both resume and cancel.
            if (auto reason = heldReason(info->Status, statusText)) {
                progress.clear();
                return fail(kExitFailed, job + " could not begin on its port: " + *reason +
                                             "; the job stays queued: " + resume +
                                             " once the port works, or " + cancel);
            }
            // One reading of the clock serves the display, the pace and the finishing time, so
            // that they agree with each other.
            Clock::time_point now = Clock::now();
            progress.update(progressOf(info->Status, statusText, sent, data.size), now);
            auto spent = std::chrono::duration_cast<std::chrono::microseconds>(now - lastTime);
            // When nothing moved, the last pace is kept rather than set to zero. For example,
            // 2,000,000 more bytes after 10,000 microseconds give 200 bytes per microsecond. The
            // test of spent also prevents a division by zero.
            if (sent > lastSent && spent.count() > 0)
                pace = static_cast<double>(sent - lastSent) / static_cast<double>(spent.count());
            lastSent = sent;
            lastTime = now;
            bool spooling = info->Status & JOB_STATUS_SPOOLING;
            // While the job is still spooling its size grows, so having sent all of it so far
            // proves nothing. The time is set once and kept, because finishing has to count from
            // the first such look.
            if (!spooling && data.size > 0 && sent >= data.size && !allOut) allOut = now;
            auto finishing =
                allOut ? std::chrono::duration_cast<std::chrono::microseconds>(now - *allOut)
                       : std::chrono::microseconds(-1);
            if (!spooling) interval = nextLook(sent, data.size, pace, finishing);
            // In the first 30 ms of waiting the pause is at most 1 ms, whatever was worked out
            // above.
            if (now - waitingSince < kQuickStart)
                interval = std::min(interval, std::chrono::microseconds(1000));
        } else if (GetLastError() != ERROR_INVALID_PARAMETER) {
            // Reached when the job could not be read for a reason other than an unknown id, for
            // example because the spooler went away. How the job ended cannot be told then, so
            // this is a failure.
            progress.clear();
            return fail(kExitFailed, lastError("lost " + job, onPrinter(printerName)));
        } else {
            // ERROR_INVALID_PARAMETER is the answer for an id the queue does not know. That alone
            // does not say whether the job was sent, so its recorded end is looked up next.
            break;  // it left the queue
        }
        std::this_thread::sleep_for(interval);
    }
    spool::JobEnd end;
    // If no service can be reached, end keeps its initial values.
    if (spool::Service* s = spool::service()) s->jobEnd(jobId, end);
    switch (end.outcome) {
        case spool::JobOutcome::kSent: {
            // For a job just printed this covers the spooling too, and for a resumed or restarted
            // one the time from the command on.
            double took = std::chrono::duration<double>(Clock::now() - since).count();
            if (size == 0) {
                progress.finish("sent: an empty job, nothing to send");
            } else {
                char summary[128];
                // A megabyte is 1,000,000 bytes here: 5,000,000 bytes in 2.5 seconds give 2.0
                // MB/s. The test of took avoids dividing by zero.
                std::snprintf(summary, sizeof summary, "sent: %s in %s, %.1f MB/s",
                              sizeText(size).c_str(), seconds(took).c_str(),
                              took > 0 ? size / 1e6 / took : 0.0);
                progress.finish(summary);
            }
            // The progress display goes to stderr. This line goes to stdout, where a script can
            // read it by itself.
            std::printf("%s sent\n", job.c_str());
            return kExitOk;
        }
        case spool::JobOutcome::kCancelled:
            progress.finish("cancelled");
            // The reason continues the sentence, so it has to be worded to follow "was".
            return fail(kExitFailed, job + " was " + end.reason);
        case spool::JobOutcome::kFailed:
            progress.finish("failed");
            return fail(kExitFailed, job + " failed: " + end.reason);
        default:
            // Being gone from the queue without a known end is not taken for success, so that exit
            // code 0 keeps its meaning.
            progress.clear();
            return fail(kExitFailed, job + " ended, and how is no longer known");
    }
}

// The texts carry their article because openDocument puts them after a colon in its message. They
// are literals, so nobody frees them.
const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a plain file";
}

// Opens a document for reading: only a regular file is one. Its type is looked at before it is
// opened (opening a FIFO or a device could wait or act), and again on what was opened, so that
// a file changed in between is refused as well. -1 after saying why not.
int openDocument(const std::string& file, struct stat& st) {
    // stat follows symbolic links, so a link to a regular file is accepted and judged by its
    // target.
    if (stat(file.c_str(), &st) != 0) {
        fail(kExitFailed, "cannot read " + file + ": " + std::strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        fail(kExitFailed, "'" + file + "' is not a regular file: " + fileKind(st.st_mode));
        return -1;
    }
    // O_NONBLOCK keeps the open from hanging if the path became a FIFO after the check above, and
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        fail(kExitFailed, "cannot read " + file + ": " + std::strerror(errno));
        return -1;
    }
    struct stat opened {};
    // Device and inode together identify a file. If either differs from the first look, the path
    // now leads to something else, even if that is a regular file too.
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
        close(fd);
        fail(kExitFailed, "'" + file + "' is not a regular file: it changed while it was opened");
        return -1;
    }
    // The flag was wanted only for the open itself; the reads in print are meant to be ordinary
    // blocking ones.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The caller gets the data of the file that was really opened, and print uses its size as the
    // expected total.
    st = opened;
    return fd;
}

// Opens the document and the printer before it starts a job, so a wrong name leaves nothing in the
// queue. Once the job exists, a failure to hold, read or write cancels it through abandon.
int print(const std::string& printerName, const std::string& file, bool wait, bool hold) {
    // Only a regular file is a document; a read error is never taken for its end.
    struct stat st {};
    int fd = openDocument(file, st);
    if (fd < 0) return kExitFailed;
    // Closes the descriptor on each of the many returns below. openDocument gives it away, so it
    // has to be closed here and nowhere else.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    Printer printer;
    if (!printer.open(printerName, PRINTER_ACCESS_USE))
        return fail(kExitFailed, lastError("cannot open printer " + printerName, onPrinter(printerName)));
    // "/home/docs/a.prn" becomes "a.prn". Without a slash, npos + 1 wraps to 0 and the whole name
    // is kept.
    std::string document = file.substr(file.rfind('/') + 1);
    // RAW asks for the bytes to go to the port as they are. The document name needs writable
    // storage, hence data() on a local string.
    DOC_INFO_1A doc{document.data(), nullptr, const_cast<LPSTR>("RAW")};
    // Taken before the job starts, so the time reported by waitForJob includes the spooling.
    auto began = std::chrono::steady_clock::now();
    DWORD jobId = StartDocPrinterA(printer.get(), 1, reinterpret_cast<LPBYTE>(&doc));
    if (!jobId) return fail(kExitFailed, lastError("cannot start a job", onPrinter(printerName)));
    // A job whose document could not be read whole is cancelled: no part of it may print.
    auto abandon = [&](const std::string& why) {
        // The caller has already built why from the last error when this runs, so the cancel
        // cannot overwrite the reason that is reported.
        SetJobA(printer.get(), jobId, 0, nullptr, JOB_CONTROL_CANCEL);
        return fail(kExitFailed, why + "; job " + std::to_string(jobId) + " cancelled");
    };
    // A held job waits in the queue until "job resume" releases it.
    if (hold && !SetJobA(printer.get(), jobId, 0, nullptr, JOB_CONTROL_PAUSE))
        return abandon(lastError("cannot hold job " + std::to_string(jobId)));
    // A held job does not end until somebody releases it, so it is never followed.
    bool follow = wait && !hold;
    // The handlers are installed only for a followed job. Otherwise Ctrl-C keeps its default
    // effect and ends the program.
    if (follow) catchInterrupts();
    ProgressReporter progress(stderr, isatty(STDERR_FILENO), jobId);
    uint64_t written = 0, total = static_cast<uint64_t>(st.st_size);
    std::vector<char> piece(kPrintPiece);
    for (;;) {
        // Here the document is still incomplete, so the job is cancelled. Once spooling is over,
        // the same signal in waitForJob leaves the job queued.
        if (interrupted) {
            progress.clear();
            SetJobA(printer.get(), jobId, 0, nullptr, JOB_CONTROL_CANCEL);
            return fail(kExitInterrupted, "interrupted while spooling; job " +
                                              std::to_string(jobId) + " cancelled");
        }
        // The file may grow while it is read. Taking the larger value keeps the count done from
        // exceeding the total.
        if (follow) progress.update({Phase::kSpooling, written, std::max(total, written), ""});
        ssize_t n = read(fd, piece.data(), piece.size());
        // Goes back to the top of the loop, where the interrupt flag is tested before reading
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            progress.clear();
            return abandon("cannot read " + file + ": " + std::strerror(errno));
        }
        // Only a read of 0 bytes counts as the end. An empty file gets here at once and makes a
        // job without data.
        if (n == 0) break;
        DWORD taken = 0;
        // A piece is at most 1 MiB, so its length fits a DWORD.
        if (!WritePrinter(printer.get(), piece.data(), static_cast<DWORD>(n), &taken)) {
            progress.clear();
            return abandon(lastError("cannot spool the job", onPrinter(printerName)));
        }
        written += static_cast<uint64_t>(n);
    }
    // Reached only after the read loop saw the end of the file; broken-off documents have returned
    // above.
    if (!EndDocPrinter(printer.get()))
        return fail(kExitFailed, lastError("cannot end the job", onPrinter(printerName)));
    if (hold) {
        std::printf("job %u held\n", jobId);
        return kExitOk;
    }
    if (!wait) {
        std::printf("job %u queued on %s\n", jobId, printerName.c_str());
        return kExitOk;
    }
    // Passes the bytes actually written rather than the size from stat, which may differ if the
    // file changed meanwhile.
    return waitForJob(printer.get(), printerName, jobId, progress, began, written);
}

// What the IPP printers last said of the jobs they took (the IPP plug-in's job watcher keeps
// it in the state folder): job, port, job URI, state, reason, still watched.
struct PrinterSideJob {
    // Stays 0 when the field in the file is not a number; such a job can be named only by its URI.
    unsigned long job = 0;
    std::string port, uri, state, reason;
    bool watched = false;
};

// The values 3 to 9 are the job states of IPP. A field that is not a number was parsed as 0 and
// ends up as "unknown".
std::string ippStateName(unsigned long state) {
    switch (state) {
        case 3: return "pending";
        case 4: return "pending-held";
        case 5: return "processing";
        case 6: return "processing-stopped";
        case 7: return "canceled";
        case 8: return "aborted";
        case 9: return "completed";
        case 1030:
        case 1031: return "Job not found";
        default: return "unknown";
    }
}

std::vector<PrinterSideJob> printerSideJobs() {
    std::vector<PrinterSideJob> found;
    // Read afresh on each call, so the answer is as recent as the file. If the file is missing,
    // the loop does not run and the list is empty.
    std::ifstream in(winplat::stateFolder() + "/ipp-jobs");
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        size_t at = 0;
        // Splits at tabs and keeps empty fields, so a missing reason does not shift the ones after
        // it. The last field has no tab behind it and is added after the loop.
        for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
            f.push_back(line.substr(at, tab - at));
        f.push_back(line.substr(at));
        // A line with any other number of fields is skipped, so the indexes 0 to 5 below are
        // always there.
        if (f.size() != 6) continue;
        PrinterSideJob j;
        j.job = std::strtoul(f[0].c_str(), nullptr, 10);
        j.port = f[1];
        j.uri = f[2];
        j.state = ippStateName(std::strtoul(f[3].c_str(), nullptr, 10));
        j.reason = f[4];
        j.watched = f[5] == "1";
        found.push_back(j);
    }
    return found;
}

int jobs(const std::vector<std::string>& only) {
    DWORD count = 0;
    std::vector<BYTE> printers;
    if (!localPrinters(5, printers, count)) return fail(kExitFailed, kSpoolerNotRunning);
    auto* list = reinterpret_cast<PRINTER_INFO_5A*>(printers.data());
    if (!only.empty()) {
        // The name is checked first so that a misspelt printer gives an error instead of an empty
        // list, which would look like a printer without jobs.
        bool known = false;
        for (DWORD i = 0; i < count; ++i)
            known = known || lstrcmpiA(list[i].pPrinterName, only[0].c_str()) == 0;
        if (!known)
            return fail(kExitFailed, "no printer named '" + only[0] +
                                         "'; see `portwise printer list`");
    }
    for (DWORD i = 0; i < count; ++i) {
        std::string name = list[i].pPrinterName;
        if (!only.empty() && lstrcmpiA(name.c_str(), only[0].c_str()) != 0) continue;
        Printer printer;
        // A printer that cannot be opened, perhaps deleted since the list was made, is passed over
        // so that the others still show.
        if (!printer.open(name)) continue;
        DWORD returned = 0;
        HANDLE h = printer.get();
        // Asks for up to 65,535 jobs from the start of the queue, at level 2 for the user,
        // document and status text.
        auto buffer =
            twoCalls([h](LPBYTE b, DWORD n, LPDWORD need,
                         LPDWORD ret) { return EnumJobsA(h, 0, 0xFFFF, 2, b, n, need, ret); },
                     returned);
        auto* jobsList = reinterpret_cast<JOB_INFO_2A*>(buffer.data());
        for (DWORD j = 0; j < returned; ++j) {
            // Declared inside the loop so that a failed lookup does not show the byte counts of
            // the job before it.
            spool::JobData data;
            if (spool::Service* s = spool::service()) s->getJob(name, jobsList[j].JobId, data);
            // The status text says what the port is doing: sending, or what failed and when
            // the next try comes.
            std::string text = jobsList[j].pStatus ? jobsList[j].pStatus : "";
            // The string built for the last column is a temporary, but it lives until printf has
            // returned, so its c_str() may be passed here.
            std::printf("%u\t%s\t%s\t%s\t%llu/%llu bytes\t%s%s\n", jobsList[j].JobId, name.c_str(),
                        jobsList[j].pUserName, jobsList[j].pDocument,
                        static_cast<unsigned long long>(data.bytesSent),
                        static_cast<unsigned long long>(data.size),
                        jobStatusText(jobsList[j].Status).c_str(),
                        text.empty() ? "" : ("\t" + text).c_str());
        }
    }
    // Jobs an IPP printer holds: their state as the printer reported it last.
    if (only.empty())
        for (const PrinterSideJob& j : printerSideJobs())
            if (j.watched)
                std::printf("%lu\t%s\tat the printer\t%s\t%s%s\n", j.job, j.port.c_str(),
                            j.uri.c_str(), j.state.c_str(),
                            j.reason.empty() ? "" : ("\t" + j.reason).c_str());
    return kExitOk;
}

// The jobs that ended lately, oldest first: how each ended, when, and why.
int recentJobs(const std::vector<std::string>& only) {
    // Reads the same records of ended jobs that waitForJob looks up, but all of them, whatever
    // printer they belong to; the optional name filters them here without regard to case.
    spool::Service* service = spool::service();
    std::vector<spool::JobEnd> ended;
    if (!service || service->recentJobs(ended) != ERROR_SUCCESS)
        return fail(kExitFailed, kSpoolerNotRunning);
    for (auto& end : ended) {
        if (!only.empty() && lstrcmpiA(end.printer.c_str(), only[0].c_str()) != 0) continue;
        // Only two outcomes have words of their own; any other value is shown as failed.
        const char* how = end.outcome == spool::JobOutcome::kSent        ? "sent"
                          : end.outcome == spool::JobOutcome::kCancelled ? "cancelled"
                                                                         : "failed";
        char when[64];
        std::snprintf(when, sizeof when, "%04u-%02u-%02u %02u:%02u:%02u UTC", end.ended.wYear,
                      end.ended.wMonth, end.ended.wDay, end.ended.wHour, end.ended.wMinute,
                      end.ended.wSecond);
        std::string atPrinter;
        // Sent means that the spooler is done with the job, while the printer may still be working
        // on it or have given it up. Its state is added by matching the job number, and if several
        // lines match, the last one counts.
        if (end.outcome == spool::JobOutcome::kSent)
            for (const PrinterSideJob& j : printerSideJobs())
                if (j.job == end.id) atPrinter = "\tat the printer: " + j.state;
        std::printf("%u\t%s\t%s\t%s\t%s%s%s\n", end.id, end.printer.c_str(),
                    end.document.c_str(), how, when,
                    end.reason.empty() ? "" : ("\t" + end.reason).c_str(), atPrinter.c_str());
    }
    return kExitOk;
}

// A job the spooler no longer has but an IPP printer still holds (listed by "jobs" as at the
// printer), named by its number or its URI: cancelled there through the port's plug-in.
int cancelAtPrinter(const std::string& printerName, const std::string& which) {
    // First finds the printer's port, then checks that a watched job on that port matches, and
    // only then asks the port monitor. A wrong id is thus refused without a call to the monitor.
    Printer printer;
    if (!printer.open(printerName))
        return fail(kExitFailed,
                    lastError("cannot open printer " + printerName, onPrinter(printerName)));
    DWORD returned = 0;
    HANDLE h = printer.get();
    // GetPrinterA reports no count, so the fourth argument is ignored and returned stays 0.
    // Success is told by the buffer not being empty.
    std::vector<BYTE> info = twoCalls(
        [h](LPBYTE b, DWORD n, LPDWORD need, LPDWORD) { return GetPrinterA(h, 2, b, n, need); },
        returned);
    if (info.empty()) return fail(kExitFailed, lastError("cannot read printer " + printerName));
    auto* p = reinterpret_cast<PRINTER_INFO_2A*>(info.data());
    // The records of printerSideJobs name the port and not the printer, so this is what connects
    // the two.
    std::string port = p->pPortName ? p->pPortName : "";
    bool held = false;
    for (const PrinterSideJob& j : printerSideJobs())
        held = held || (j.watched && lstrcmpiA(j.port.c_str(), port.c_str()) == 0 &&
                        (std::to_string(j.job) == which || j.uri == which));
    if (!held)
        return fail(kExitFailed, "no job " + which + " on printer '" + printerName +
                                     "'; see `portwise jobs " + printerName + "`");
    // The command takes two terminated strings in a row, port and then job. With "p1" and "7" that
    // is p, 1, NUL, 7, NUL: 5 units, or 10 bytes. The terminators must be added by hand because
    // appending strings leaves them out.
    std::u16string input = winplat::utf8ToWide(port);
    input.push_back(u'\0');
    input += winplat::utf8ToWide(which);
    input.push_back(u'\0');
    Transceiver xcv;
    if (!xcv.open()) return fail(kExitFailed, lastError("cannot reach the port monitor"));
    DWORD status = xcv.call(u"IPP:CancelJob", input.data(), input.size() * 2, nullptr, 0);
    // The job was still in the state file a moment ago but has ended since, so this gets a message
    // of its own.
    if (status == ERROR_NOT_FOUND)
        return fail(kExitFailed, "job " + which + " is no longer held at the printer of " +
                                     printerName);
    if (status != ERROR_SUCCESS)
        return fail(kExitFailed, "the printer of " + printerName + " did not cancel job " + which +
                                     "; see `portwise log`" + systemError(status));
    std::printf("cancelled job %s at the printer of %s\n", which.c_str(), printerName.c_str());
    return kExitOk;
}

int jobControl(const std::string& verb, const std::string& printerName, const std::string& idText,
               bool wait) {
    static const std::pair<const char*, DWORD> commands[] = {{"cancel", JOB_CONTROL_CANCEL},
                                                             {"pause", JOB_CONTROL_PAUSE},
                                                             {"resume", JOB_CONTROL_RESUME},
                                                             {"restart", JOB_CONTROL_RESTART}};
    // Zero stands for an unknown verb, which works because none of the JOB_CONTROL values in the
    // table is 0.
    DWORD command = 0;
    for (auto& [name, value] : commands)
        if (verb == name) command = value;
    if (!command)
        return fail(kExitUsage,
                    "unknown job command '" + verb + "': use cancel, pause, resume or restart");
    // A job at an IPP printer may also be named by its URI (after a restart it has no number).
    bool uri = idText.rfind("ipp://", 0) == 0 || idText.rfind("http://", 0) == 0;
    // Only cancel can act on a URI. With another verb it goes on to the number check below and is
    // refused as a bad id.
    if (uri && command == JOB_CONTROL_CANCEL) return cancelAtPrinter(printerName, idText);
    char* end = nullptr;
    // The end pointer exposes trailing characters, so "12x" is refused rather than read as 12.
    // Zero is no job id, and the upper bound keeps the cast to DWORD below from cutting the
    // number.
    unsigned long id = std::strtoul(idText.c_str(), &end, 10);
    if (idText.empty() || *end || id == 0 || id > 0xFFFFFFFFul)
        return fail(kExitUsage, "bad job id '" + idText + "'");
    Printer printer;
    if (!printer.open(printerName))
        return fail(kExitFailed, lastError("cannot open printer " + printerName, onPrinter(printerName)));
    DWORD job = static_cast<DWORD>(id);
    // Installed before the command is sent, so a signal that arrives just after it already ends
    // the wait in an orderly way.
    if (wait) catchInterrupts();
    auto began = std::chrono::steady_clock::now();
    if (!SetJobA(printer.get(), job, 0, nullptr, command)) {
        DWORD error = GetLastError();
        // Not the spooler's any more: perhaps the printer still holds it.
        if (error == ERROR_INVALID_PARAMETER && command == JOB_CONTROL_CANCEL)
            return cancelAtPrinter(printerName, idText);
        // The saved code is put back because lastError reads it from there, and the tests in
        // between should not influence it.
        SetLastError(error);
        return fail(kExitFailed,
                    lastError("cannot " + verb + " job " + idText, onJob(printerName, job)));
    }
    if (wait) {
        ProgressReporter progress(stderr, isatty(STDERR_FILENO), job);
        // No size is passed, as it is not known here; waitForJob picks it up from the job while it
        // looks.
        return waitForJob(printer.get(), printerName, job, progress, began);
    }
    // The order must match the indexes chosen by the conditions below; restart is what remains
    // when the other three do not apply.
    static const char* const kDone[] = {"cancelled", "paused", "resumed", "restarted"};
    const char* done = kDone[command == JOB_CONTROL_CANCEL  ? 0
                             : command == JOB_CONTROL_PAUSE ? 1
                             : command == JOB_CONTROL_RESUME ? 2
                                                             : 3];
    std::printf("%s job %u on %s\n", done, job, printerName.c_str());
    return kExitOk;
}

// xcv monitor|port NAME COMMAND [TEXT]: TEXT goes as UTF-16 with its terminator.
int xcv(const std::vector<std::string>& args) {
    // Reads args[0] to args[2] without a check of its own; runXcv has made sure that there are
    // three or four.
    if (args[0] != "monitor" && args[0] != "port")
        return fail(kExitUsage, "xcv takes 'monitor NAME' or 'port NAME'");
    // The spaces in the prefixes matter, since the name is appended directly: "port p1" opens
    // ",XcvPort p1".
    std::string object = std::string(args[0] == "monitor" ? ",XcvMonitor " : ",XcvPort ") + args[1];
    Printer handle;
    if (!handle.open(object, SERVER_ACCESS_ADMINISTER))
        return fail(kExitFailed, lastError("cannot open " + object,
                                           onPort(args[0] == "port" ? args[1] : std::string())));
    std::u16string command = winplat::utf8ToWide(args[2]);
    std::u16string text = args.size() > 3 ? winplat::utf8ToWide(args[3]) : u"";
    std::vector<BYTE> output(64 * 1024);
    // Here needed is the size of the answer, which may be larger than the 64 KiB provided. What is
    // read from output is therefore limited to the smaller of the two.
    DWORD needed = 0, status = 0;
    if (!XcvDataW(handle.get(), command.c_str(),
                  args.size() > 3 ? reinterpret_cast<PBYTE>(text.data()) : nullptr,
                  args.size() > 3 ? static_cast<DWORD>((text.size() + 1) * 2) : 0, output.data(),
                  static_cast<DWORD>(output.size()), &needed, &status))
        return fail(kExitFailed, lastError("the transceive call failed"));
    // The status is the monitor's answer and is printed even when it is an error; only a call that
    // failed as a whole returned above.
    std::printf("status %u (%s)\n", status, winplat::describeError(status));
    std::string hex;
    char byte[4];
    for (DWORD i = 0; i < std::min<DWORD>(needed, static_cast<DWORD>(output.size())); ++i) {
        std::snprintf(byte, sizeof byte, "%02x", output[i]);
        // Sixteen bytes to a line: nothing goes before byte 0, a line break before bytes 16, 32
        // and so on, and a space before the rest.
        hex += (i && i % 16 == 0 ? "\n" : (i ? " " : "")) + std::string(byte);
    }
    if (needed) std::printf("%u bytes\n%s\n", needed, hex.c_str());
    // An answer that is UTF-16 text with its terminator is shown as text too.
    DWORD shown = std::min<DWORD>(needed, static_cast<DWORD>(output.size()));
    // Four bytes are the least that hold one character and the terminator: 41 00 00 00 shows as
    // "A". The length shown / 2 - 1 leaves the terminator out, and a zero unit further in means
    // that this is not a single string, so only the hex is shown.
    if (shown >= 4 && shown % 2 == 0 && output[shown - 1] == 0 && output[shown - 2] == 0) {
        std::u16string text(reinterpret_cast<const char16_t*>(output.data()), shown / 2 - 1);
        if (text.find(u'\0') == std::u16string::npos)
            std::printf("\"%s\"\n", winplat::wideToUtf8(text).c_str());
    }
    return status == ERROR_SUCCESS ? kExitOk : kExitFailed;
}

bool arity(const Args& args, size_t least, size_t most) {
    return args.size() >= least && args.size() <= most;
}


// The first argument that looks like an option: none of these commands takes one.
const std::string* optionIn(const Args& args) {
    // The pointer leads into args itself and not to a copy; runPrinter compares it with the
    // address of the first argument.
    for (const std::string& a : args)
        if (looksLikeOption(a)) return &a;
    return nullptr;
}

}  // namespace

int runSpooler(const Args& args) {
    // Tested before the number of arguments, so a mistaken option is named in the message instead
    // of being answered with the usage line.
    if (const std::string* o = optionIn(args)) return unknownOption(*o, "spooler");
    if (args.size() != 1) return fail(kExitUsage, "usage: portwise spooler start|stop|status");
    if (args[0] == "start") return spoolerStart();
    if (args[0] == "stop") return spoolerStop();
    if (args[0] == "status") return spoolerStatus();
    return fail(kExitUsage, "usage: portwise spooler start|stop|status");
}

int runPrinter(const Args& args) {
    // If the option stands first there is no subcommand to name, and the message speaks of
    // "printer". For "printer add --x" it speaks of "printer add".
    if (const std::string* o = optionIn(args))
        return unknownOption(*o, args.empty() || &args[0] == o ? "printer" : "printer " + args[0]);
    if (arity(args, 3, 3) && args[0] == "add") return printerAdd(args[1], args[2]);
    if (arity(args, 1, 1) && args[0] == "list") return printerList();
    if (arity(args, 2, 2) && args[0] == "delete") return printerDelete(args[1]);
    return fail(kExitUsage, "usage: portwise printer add NAME PORT | list | delete NAME");
}

int runPrint(const Args& args) {
    // Options are picked out wherever they stand, and what remains must be the printer and the
    // file, in that order. Waiting for a held job is refused, as it would not end until someone
    // else released it.
    bool wait = false, hold = false;
    Args rest;
    for (auto& a : args) {
        if (a == "--wait")
            wait = true;
        else if (a == "--hold")
            hold = true;
        else if (looksLikeOption(a))
            return unknownOption(a, "print");
        else
            rest.push_back(a);
    }
    if (rest.size() != 2 || (wait && hold))
        return fail(kExitUsage, "usage: portwise print PRINTER FILE [--wait | --hold]");
    return print(rest[0], rest[1], wait, hold);
}

int runJobs(const Args& args) {
    Args rest;
    bool done = false;
    for (auto& a : args) {
        if (a == "--done")
            done = true;
        else if (looksLikeOption(a))
            return unknownOption(a, "jobs");
        else
            rest.push_back(a);
    }
    // At most one printer name may remain, which is why jobs and recentJobs look only at the first
    // element of the list.
    if (!arity(rest, 0, 1)) return fail(kExitUsage, "usage: portwise jobs [PRINTER] [--done]");
    return done ? recentJobs(rest) : jobs(rest);
}

int runJob(const Args& args) {
    Args rest;
    bool wait = false;
    for (auto& a : args) {
        if (a == "--wait")
            wait = true;
        else if (looksLikeOption(a))
            return unknownOption(a, args.empty() || &args[0] == &a ? "job" : "job " + args[0]);
        else
            rest.push_back(a);
    }
    // The arity test comes first and protects the use of rest[0]. Waiting is allowed only for the
    // two verbs that set a job going. An unknown verb without --wait passes here and is refused by
    // jobControl.
    if (!arity(rest, 3, 3) || (wait && rest[0] != "resume" && rest[0] != "restart"))
        return fail(kExitUsage,
                    "usage: portwise job cancel|pause|resume|restart PRINTER ID "
                    "(resume and restart take --wait)");
    return jobControl(rest[0], rest[1], rest[2], wait);
}

int runXcv(const Args& args) {
    // There is no check for options here, so a TEXT that begins with a dash is passed on as it
    // stands.
    if (!arity(args, 3, 4))
        return fail(kExitUsage, "usage: portwise xcv monitor|port NAME COMMAND [TEXT]");
    return xcv(args);
}

}  // namespace portwise
