// The mail sender: accepts mails, sends each on a thread of its own with a message-only window
// driving its exchanges (an optional POP3 log-in, then SMTP), one mail at a time across processes.
#include "mailout/mailout.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mailout/exchange.h"
#include "mailout/mail_sockets.h"
#include "mailout/message.h"
#include "win/log.h"
#include "win/windows.h"

namespace {

// The mail window's messages.
constexpr UINT kStartExchangeMessage = 1425;  // wParam kPop3 or kSmtp
constexpr UINT kExchangeEndedMessage = 1326;  // wParam nonzero on error, lParam kSmtp or kPop3
constexpr UINT kCloseMessage = 1424;
constexpr UINT kStopMessage = 1327;
constexpr WPARAM kSmtp = 1, kPop3 = 2;

// Both CreateMutexA calls use this name and so reach one kernel object from every process; a
// process using another name would no longer take turns with the rest.
constexpr char kMutexName[] = "TARSENDMAIL_MUTEX";
constexpr char kWindowClass[] = "TarSendMailWindow";
constexpr char kWindowTitle[] = "_TARSENDMAIL_THREAD_";
constexpr char kLogSource[] = "mailout";
// Time-out of a record that gives none.
constexpr DWORD kDefaultTimeoutSeconds = 60;
// A longer one is taken as this (a day), so that its milliseconds fit.
constexpr DWORD kLongestTimeoutSeconds = 24 * 60 * 60;
// How often a mail waiting for its turn asks whether a stop was requested.
constexpr DWORD kTurnWaitSliceMs = 100;
// How often SendMailStop repeats its request while mails are active.
constexpr auto kStopPollInterval = std::chrono::milliseconds(20);

// Everything one mail needs, from acceptance to its result. Once sending has begun, only the
// sending thread touches it: sendMail, the window procedure and StopCheck all run there, so
// stopRequested needs no lock. Other threads reach it through posted messages or stopAll.
struct MailJob {
    MailSettings settings{};
    std::string senderName, subject, body;
    std::vector<std::string> recipients;
    HWND window = nullptr;
    bool stopRequested = false;
    // Written by the window procedure and read after the message loop has ended.
    mailout::Outcome pop3, smtp;
    mailout::Transcript* transcript = nullptr;  // told each step when the caller follows the mail
};

// Hands a transcript's lines to the caller's function.
class CallbackTranscript final : public mailout::Transcript {
public:
    CallbackTranscript(PFN_MailTranscriptLine function, void* context)
        : function_(function), context_(context) {}
    // The pointer is good only during the call; a caller that wants to keep the line must copy it.
    void line(const std::string& text) override { function_(context_, text.c_str()); }

private:
    PFN_MailTranscriptLine function_;
    void* context_;
};

// Raised before sending begins and lowered as sendMail's last step, so a mail still waiting for
// its turn counts as active.
std::atomic<int> activeMails{0};
// Reaches the mails that have no window yet and so cannot be posted a stop message.
std::atomic<bool> stopAll{false};
HANDLE turnMutex = nullptr;  // created at attach, so the name lives as long as the library
// Guards mailWindows, which sending threads change while SendMailStop walks through it.
std::mutex windowsLock;
std::set<HWND> mailWindows;
// How mailWindowProc finds its job, since window creation passes no pointer. It is per thread
// because several mails of one process can be in sendMail at once.
thread_local MailJob* currentJob = nullptr;
// Keeps the Message-IDs of mails composed by one process within the same second apart.
std::atomic<unsigned> messageCounter{0};

// Fixed string fields end in a zero byte whatever the caller's record held.
template <size_t N>
void terminate(CHAR (&field)[N]) {
    // A field filled to its end loses its last character: with N = 4, "abcd" becomes "abc".
    field[N - 1] = '\0';
}

// "Still wanted?" while connecting: no stop request for this mail or for all of them.
class StopCheck final : public tcp::Wanted {
public:
    explicit StopCheck(MailJob& job) : job_(job) {}
    bool wanted() override {
        MSG pending;
        // runOne runs inside the window procedure, so the message loop cannot dispatch a stop
        // until the exchange returns; looking into the queue is how it is noticed earlier. The
        // message stays queued and sets the same flag again when it is dispatched.
        if (PeekMessageA(&pending, job_.window, kStopMessage, kStopMessage, PM_NOREMOVE))
            job_.stopRequested = true;
        return !job_.stopRequested && !stopAll.load();
    }

private:
    MailJob& job_;
};

// Runs one exchange, POP3 or SMTP, from start to end on the calling thread. Each exchange loads
// and starts a sockets library of its own, which lives until this function returns.
mailout::Outcome runOne(MailJob& job, WPARAM which) {
    const MailSettings& s = job.settings;
    mailout::Server server;
    server.host = which == kPop3 ? s.popServer : s.smtpServer;
    // Only the low 16 bits count: 65561 becomes 25.
    server.port = static_cast<unsigned short>((which == kPop3 ? s.popPort : s.smtpPort) & 0xFFFF);
    // The limit is applied before the multiplication. 0 gives 60 s, so 60000 ms; 5000000 s is cut
    // to 86400 s, so 86400000 ms, where the uncut product would not fit in 32 bits.
    server.timeoutMs =
        std::min<DWORD>(s.timeout ? s.timeout : kDefaultTimeoutSeconds, kLongestTimeoutSeconds) *
        1000;
    mailout::MailSockets sockets;
    if (int status = sockets.start())
        return mailout::Outcome{false, status, "the sockets library did not start"};
    StopCheck stop(job);
    // Null for mails from TarSendMail, which nobody follows.
    if (job.transcript)
        job.transcript->line(std::string(which == kPop3 ? "POP3 log-in at " : "SMTP at ") +
                             server.host + ":" + std::to_string(server.port));
    if (which == kPop3) {
        mailout::Pop3Dialogue pop3(s.popUser, s.popPassword);
        return mailout::runExchange(sockets, server, pop3, stop, job.transcript);
    }
    mailout::MessageParts parts;
    parts.senderName = job.senderName;
    parts.subject = job.subject;
    parts.body = job.body;
    parts.recipients = job.recipients;
    // Asked for only now, because the library has to be started first. The same name then serves
    // the sender address, the Message-ID and the SMTP dialogue.
    parts.hostName = sockets.hostName();
    auto now = std::chrono::system_clock::now().time_since_epoch();
    long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    parts.date = mailout::mailDate(seconds);
    // Seconds, process id and counter, then the host: "1000.42.0@pc1", followed by "1000.42.1@pc1"
    // for the next mail in that second.
    parts.messageId = std::to_string(seconds) + "." + std::to_string(getpid()) + "." +
                      std::to_string(messageCounter.fetch_add(1)) + "@" + parts.hostName;
    mailout::SmtpDialogue smtp(parts.hostName, job.recipients, mailout::composeMessage(parts));
    return mailout::runExchange(sockets, server, smtp, stop, job.transcript);
}

// Drives a mail as a chain of posted messages: start POP3, POP3 ended, start SMTP, SMTP ended,
// destroy, quit. The start step blocks for the whole exchange. Posting the next step instead of
// calling it lets stop messages queued meanwhile be handled first.
LRESULT CALLBACK mailWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    MailJob* job = currentJob;
    switch (message) {
        case kStartExchangeMessage: {
            // Without a job or with an unknown exchange the window closes, which also ends the
            // message loop instead of leaving it waiting.
            if (!job || (wParam != kSmtp && wParam != kPop3)) {
                PostMessageA(window, kCloseMessage, 0, 0);
                return 0;
            }
            const char* server =
                wParam == kPop3 ? job->settings.popServer : job->settings.smtpServer;
            mailout::Outcome& outcome = wParam == kPop3 ? job->pop3 : job->smtp;
            // No server: nothing to do (no POP3 log-in), and no error.
            outcome = *server ? runOne(*job, wParam) : mailout::Outcome{true, 0, "no server"};
            // lParam carries which exchange ended, so that the next step can tell POP3 from SMTP.
            PostMessageA(window, kExchangeEndedMessage, outcome.ok ? 0 : 1,
                         static_cast<LPARAM>(wParam));
            return 0;
        }
        case kExchangeEndedMessage:
            // Only a successful or skipped POP3 log-in leads on to SMTP. After a failed one the
            // window goes, and smtp keeps its initial "not started".
            if (wParam == 0 && lParam == static_cast<LPARAM>(kPop3))
                PostMessageA(window, kStartExchangeMessage, kSmtp, 0);
            else
                DestroyWindow(window);
            return 0;
        case kCloseMessage:
            DestroyWindow(window);
            return 0;
        case kStopMessage:
            // Matters between the two exchanges: the StopCheck of the SMTP exchange then answers
            // "not wanted" from the beginning.
            if (job) job->stopRequested = true;
            return 0;
        case WM_DESTROY:
            // Makes GetMessageA in sendMail return 0, which is the loop's way out.
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

bool registerWindowClass() {
    // Registered once per process, at the first mail; the initialisation of a local static is
    // thread-safe. A failure is remembered as well, so later mails get no window either.
    static const bool registered = [] {
        WNDCLASSA cls{};
        cls.lpfnWndProc = mailWindowProc;
        cls.hInstance = winplat::moduleForAddress(reinterpret_cast<const void*>(&mailWindowProc));
        cls.lpszClassName = kWindowClass;
        return RegisterClassA(&cls) != 0;
    }();
    return registered;
}

std::string recipientList(const MailJob& job) {
    std::string list;
    for (const std::string& r : job.recipients) list += (list.empty() ? "" : ", ") + r;
    return list;
}

void logOutcome(const MailJob& job) {
    std::string text = "mail to " + recipientList(job) + ": ";
    // POP3 is looked at first, because after a failed log-in smtp holds only "not started", which
    // would hide the real reason.
    if (!job.pop3.ok) {
        text += "not sent, POP3 log-in failed (status " + std::to_string(job.pop3.status) +
                "): " + job.pop3.detail;
    } else if (!job.smtp.ok) {
        text += "not sent (status " + std::to_string(job.smtp.status) + "): " + job.smtp.detail;
    } else {
        text += "sent (status " + std::to_string(job.smtp.status) + "): " + job.smtp.detail;
    }
    winplat::logLine(kLogSource, text);
}

// Waits for this mail's turn. False when a stop was requested meanwhile (the mutex not held).
bool waitForTurn(HANDLE mutex) {
    while (true) {
        // Waits in slices of 100 ms, so a stop request is seen soon even while another process
        // holds the turn.
        DWORD result = WaitForSingleObject(mutex, kTurnWaitSliceMs);
        // An abandoned mutex, whose owner's thread ended without releasing it, still belongs to
        // this thread now and must be released like any other.
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) return true;
        if (result != WAIT_TIMEOUT) return false;
        // Checked only after a slice ran out; a mutex that is free at once is taken even during a
        // stop, and StopCheck then turns the exchange down.
        if (stopAll.load()) return false;
    }
}

// Sends one accepted mail on this thread, then uncounts it.
void sendMail(MailJob* job) {
    // Both start out as failures, so every path that runs no exchange reports the mail as not
    // sent.
    job->pop3 = job->smtp = mailout::Outcome{false, 0, "not started"};
    // A handle of this mail's own to the shared mutex, closed at the end whether or not the turn
    // came.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kMutexName);
    if (!mutex) {
        winplat::logLine(kLogSource, "mail to " + recipientList(*job) + ": not sent: no turn lock");
    } else if (!waitForTurn(mutex)) {
        winplat::logLine(kLogSource, "mail to " + recipientList(*job) + ": not sent: stopped");
    } else {
        // Set before the window exists, so the procedure finds the job from its first message on.
        currentJob = job;
        HWND window = registerWindowClass()
                          ? CreateWindowExA(0, kWindowClass, kWindowTitle, 0, 0, 0, 0, 0,
                                            HWND_MESSAGE, nullptr, nullptr, nullptr)
                          : nullptr;
        if (window) {
            job->window = window;
            {
                // Listed before the first exchange starts, so that SendMailStop can reach it while
                // it connects.
                std::lock_guard guard(windowsLock);
                mailWindows.insert(window);
            }
            // The chain begins with POP3 in every case; with no POP3 server named, that step
            // succeeds at once.
            PostMessageA(window, kStartExchangeMessage, kPop3, 0);
            // The loop takes messages of every window on this thread. Under TarSendMailTranscript
            // that is the caller's thread, so messages for the caller's own windows are dispatched
            // here too.
            MSG msg;
            while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
            {
                // The window is destroyed by now; its handle must leave the set so that no further
                // stop is posted to it.
                std::lock_guard guard(windowsLock);
                mailWindows.erase(window);
            }
            logOutcome(*job);
        } else {
            winplat::logLine(kLogSource,
                             "mail to " + recipientList(*job) + ": not sent: no window");
        }
        currentJob = nullptr;
        // Has to happen on the thread that waited, since a mutex belongs to a thread.
        ReleaseMutex(mutex);
    }
    if (mutex) CloseHandle(mutex);
    // Last on purpose: at zero SendMailStop returns, so nothing of the mail may still be in
    // progress here.
    activeMails.fetch_sub(1);
}

// Owns the job, which is freed when the thread function ends.
void sendMailThread(std::unique_ptr<MailJob> job) {
    sendMail(job.get());
}

// The job of a mail, its record's texts checked; null (with the reason set as last error) when
// the mail cannot be accepted.
std::unique_ptr<MailJob> makeJob(const MailSettings* settings, LPCSTR body, LPCSTR subject,
                                 LPCSTR senderName) {
    if (!settings || !body || !subject || !senderName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto job = std::make_unique<MailJob>();
    // The whole record is copied, so a background mail does not depend on the caller's memory
    // after TarSendMail returns.
    std::memcpy(&job->settings, settings, sizeof(MailSettings));
    MailSettings& s = job->settings;
    // Termination comes before the checks below, which read these fields as C strings.
    terminate(s.sendTo);
    terminate(s.smtpServer);
    terminate(s.popServer);
    terminate(s.popUser);
    terminate(s.popPassword);
    terminate(s.libraryPath);
    terminate(s.functionName);
    // Nothing from the record or the texts may add a header, a command or a line of its own.
    if (!mailout::parseRecipients(s.sendTo, job->recipients) ||
        !mailout::headerTextAllowed(subject) || !mailout::headerTextAllowed(senderName) ||
        !mailout::headerTextAllowed(s.smtpServer) || !mailout::headerTextAllowed(s.popServer) ||
        !mailout::headerTextAllowed(s.popUser) || !mailout::headerTextAllowed(s.popPassword)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    job->senderName = senderName;
    job->subject = subject;
    // Not checked like the header texts, because a body may hold line breaks; composeMessage
    // splits it into lines and doubles leading dots.
    job->body = body;
    return job;
}

BOOL mailoutEntry(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // A failure here does not stop the library from loading, since sendMail creates or opens
        // the mutex itself.
        turnMutex = CreateMutexA(nullptr, FALSE, kMutexName);
    } else if (reason == DLL_PROCESS_DETACH && turnMutex) {
        CloseHandle(turnMutex);
        turnMutex = nullptr;
    }
    return TRUE;
}

}  // namespace

PORTWISE_MODULE_ENTRY(mailoutEntry)

extern "C" int TarSendMail(const MailSettings* settings, LPCSTR body, LPCSTR subject,
                           LPCSTR senderName) {
    // No exception may leave a C function, so each one ends here as a return of 0 with a last
    // error.
    try {
        std::unique_ptr<MailJob> job = makeJob(settings, body, subject, senderName);
        if (!job) return 0;
        // Counted before the thread starts, so IsSendMailActive answers 1 as soon as the mail is
        // accepted.
        activeMails.fetch_add(1);
        try {
            std::thread(sendMailThread, std::move(job)).detach();
        } catch (...) {
            // No thread came into being, so nobody else would take the count back. The outer
            // handler then reports this like a lack of memory.
            activeMails.fetch_sub(1);
            throw;
        }
        return 1;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

extern "C" int TarSendMailTranscript(const MailSettings* settings, LPCSTR body, LPCSTR subject,
                                     LPCSTR senderName, PFN_MailTranscriptLine line,
                                     void* context) {
    try {
        if (!line) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        std::unique_ptr<MailJob> job = makeJob(settings, body, subject, senderName);
        if (!job) {
            line(context, "the mail was not accepted: a recipient, a server or a header text is "
                          "missing or holds a line break or another control");
            return 0;
        }
        // May live on the stack because sendMail runs to its end before this function returns; a
        // detached thread could outlive it.
        CallbackTranscript transcript(line, context);
        job->transcript = &transcript;
        activeMails.fetch_add(1);
        sendMail(job.get());
        // Same order as in logOutcome: a failed log-in is the reason, and smtp then says only "not
        // started".
        if (!job->pop3.ok) {
            line(context, ("POP3 log-in failed: " + job->pop3.detail).c_str());
            return 0;
        }
        if (!job->smtp.ok) {
            line(context, ("not sent: " + job->smtp.detail).c_str());
            return 0;
        }
        line(context, ("sent: " + job->smtp.detail).c_str());
        return 1;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

extern "C" int IsSendMailActive() {
    return activeMails.load() > 0 ? 1 : 0;
}

// Blocks until the count is zero. It must not be called from a transcript's line function: that
// mail is still counted and cannot finish until the function returns.
extern "C" int SendMailStop() {
    stopAll.store(true);
    while (activeMails.load() > 0) {
        {
            // Posted anew in each round, because a window may appear after the previous one. The
            // lock is released before the sleep so that finishing mails can take their windows
            // out.
            std::lock_guard guard(windowsLock);
            for (HWND window : mailWindows) PostMessageA(window, kStopMessage, 0, 0);
        }
        std::this_thread::sleep_for(kStopPollInterval);
    }
    // Cleared only once all mails are done; left set, it would turn away every later mail.
    stopAll.store(false);
    return 0;
}
