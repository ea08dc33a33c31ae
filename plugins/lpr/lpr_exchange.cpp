// The LPD exchange: its steps, the retry rules of each engine, the refusal wait, and the texts of
// the job that the exchange carries (the control file and the names of the two files).
#include "plugins/lpr/lpr_exchange.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "portkit/job_map.h"
#include "spooler/winspool.h"
#include "win/windows.h"

namespace {

using frame::Clock;
using frame::kClosedCode;
using frame::kJobGoneCode;
using frame::kTimeoutCode;
using frame::Retry;
using frame::RetryRules;

// Sends one print job to an LPD server as a chain of states, from connecting to the answer after
// the data. runUntil() carries out the current state through run() and acts on the step's result:
// the next state, the same one again, a new connection, or the end. Transport errors go to
// failed() and refusals by the server to refused(), each with a retry count of its own. stepSent_
// holds how much of the current step is already out, so a repeated step continues where it
// stopped. Spooled data is read by dataFile(); streamed data comes in through sendBlock().
constexpr unsigned short kLpdPort = 515;
// The LPD protocol expects its clients to connect from a source port in this range.
constexpr frame::SourcePorts kReservedPorts{721, 731};
constexpr size_t kBlockSize = 65536;
// cut() applies the user, job and source limits in bytes, not in characters.
constexpr size_t kMaxUserChars = 20, kMaxJobName = 99, kMaxSourceName = 131, kMaxClassChars = 31;
constexpr const char* kDefaultPlaceholder = "125899906843000";
constexpr UINT kStatusSending = 308, kStatusError = 309, kStatusWaiting = 320;
// The questions: the data stream has begun (OK stops), cannot reach or cannot go on (Yes stops),
// the spooled transfer does not get on (Yes stops).
constexpr UINT kAskDataStopped = 103, kAskNotReached = 203, kAskNoAnswer = 204;
// Resource texts for a spool file that cannot be read in full and for a job whose final answer did
// not come.
constexpr UINT kTextUnreadable = 340, kTextNotConfirmed = 341;
// The refusal wait goes in steps of this, looking at the job after each.
constexpr DWORD kRefusalStepMs = 2000;

// The profile functions look in the Windows folder when a file name has no path, so the full path
// is built here.
std::string systemFolderFile(const char* name) {
    char folder[MAX_PATH];
    UINT n = GetSystemDirectoryA(folder, sizeof folder);
    // When the buffer is too small the call returns the size it needs, which is not below sizeof
    // folder; the folder then counts as empty.
    std::string path(folder, n < sizeof folder ? n : 0);
    if (path.empty() || path.back() != '\\') path += '\\';
    return path + name;
}

// Text that goes into one control-file line: control characters would end the line or start a
// new command, so they become spaces.
std::string lineSafe(std::string text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would turn
    // into spaces as well.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return text;
}

std::string cut(const std::string& text, size_t maxBytes) {
    // One byte more than the limit, all zero, so strlen() finds an end even when maxBytes bytes
    // are filled.
    std::string out(maxBytes + 1, '\0');
    mbsncpyNBytes(out.data(), text.c_str(), maxBytes);
    out.resize(std::strlen(out.c_str()) <= maxBytes ? std::strlen(out.c_str()) : maxBytes);
    // The result is never longer than the text itself, nor than maxBytes.
    return out.substr(0, std::min(out.size(), text.size()));
}

// The connection is gone, not just slow.
bool dropped(DWORD code) {
    return code == WSAECONNABORTED || code == WSAECONNRESET || code == kClosedCode;
}

uint64_t now() {
    return Clock::system().nowMs();
}

}  // namespace

// failures_ starts with empty rules because failed() sets those for the kind of step before each
// use. refusals_ keeps one set for the whole job: an LprRetryCount of 3 allows 4, and 0 means
// practically no limit. Its interval is 0 because refused() has already waited.
LpdExchange::LpdExchange(LprPortContext& port, Engine engine)
    : port_(port),
      job_(port.job),
      engine_(engine),
      failures_(RetryRules{}, Clock::system(), port.job.watch(), asker_,
                [this](DWORD code) { mailReport(code); }),
      refusals_(RetryRules{port.lprRetryCount == 0 ? UINT_MAX : port.lprRetryCount + 1,
                           port.retryInfinity == frame::kRetryForever, 0,
                           engine == Engine::kStreaming ? kAskNotReached : kAskNoAnswer, MB_YESNO},
                Clock::system(), port.job.watch(), asker_,
                [this](DWORD code) { mailReport(code); }) {
    if (engine_ == Engine::kSpooled) {
        // The size is taken once and announced to the server, so the file must be complete before
        // the exchange is made. If the size cannot be read it stays 0.
        LARGE_INTEGER size{};
        GetFileSizeEx(port_.spoolFile, &size);
        spoolSize_ = spoolLeft_ = static_cast<uint64_t>(size.QuadPart);
        SetFilePointer(port_.spoolFile, 0, nullptr, FILE_BEGIN);
    }
}

// The error report just before a question: once per job and failure.
void LpdExchange::mailReport(DWORD code) {
    // The text is built inside the callback, from the link's state at that time.
    job_.mailOnce(port_.mail, code, [this, code] {
        std::string address = job_.link(*port_.sockets).address();
        return lpr::reportText(code, address, peer());
    });
}

std::string LpdExchange::peer() {
    frame::TcpLink& link = job_.link(*port_.sockets);
    // Before a connection or a resolved address exists, the configured server and port stand in,
    // such as "printsrv:515".
    return link.connected() || !link.address().empty()
               ? link.peer()
               : port_.server + ":" + std::to_string(lpr::lpdPort());
}

// Builds the retry rules for one kind of step; the engine decides which question is asked and
// whether the first try counts. With a RetryCount of 5, a spooled connect is allowed 5 and a
// spooled command 6.
RetryRules LpdExchange::rulesFor(Kind kind) const {
    RetryRules rules;
    rules.infinity = port_.retryInfinity == frame::kRetryForever;
    rules.intervalMs = port_.retryInterval * 1000;
    rules.questionType = MB_YESNO;
    if (kind == Kind::kDataAnswer) {
        // The server may have the job: its answer is waited for, and never answered with a copy.
        rules.allowed = port_.retryCount + 1;
        // A repeat without end or a question could lead to a second copy on paper, so both are
        // switched off for this kind.
        rules.infinity = false;
        rules.question = 0;
    } else if (engine_ == Engine::kStreaming) {
        rules.allowed = port_.retryCount;
        rules.question = kind == Kind::kData ? kAskDataStopped : kAskNotReached;
        rules.questionType = kind == Kind::kData ? MB_OKCANCEL : MB_YESNO;
    } else {
        rules.allowed = kind == Kind::kConnect ? port_.retryCount : port_.retryCount + 1;
        rules.question = kind == Kind::kConnect ? kAskNotReached : kAskNoAnswer;
    }
    return rules;
}

// Runs the states up to, but not including, `until`, and returns true at once when already there.
// False means that the job has ended and the exchange must not be carried on.
bool LpdExchange::runUntil(State until) {
    while (state_ != until) {
        if (!frame::waitWhilePaused(job_.watch(), Clock::system())) {
            job_.letGo();
            return false;
        }
        stepBegan_ = now();
        switch (run(state_)) {
            case Step::kNext:
                // Success clears the failure count, so the limits apply to each step and not to
                // the job as a whole. stepSent_ must go back to 0 here, or the next step would
                // skip its first bytes.
                failures_.reset();
                stepSent_ = 0;
                // The order of the State enumerators is the order of the protocol; a new state has
                // to be put in at its place there.
                state_ = static_cast<State>(static_cast<int>(state_) + 1);
                if (state_ == State::kDone) finish();
                break;
            case Step::kAgain:
                // State and stepSent_ stay, so the step resumes after the bytes that are already
                // out.
                break;
            case Step::kStartOver:
                startOver();
                break;
            case Step::kEnded:
                return false;
        }
    }
    return true;
}

LpdExchange::Step LpdExchange::run(State state) {
    DWORD commandTimeout = port_.commandTimeout, dataTimeout = port_.dataTimeout;
    switch (state) {
        case State::kConnect:
            return connect();
        case State::kReceiveJob:
            return send("\x02" + port_.queue + "\n", commandTimeout, Kind::kCommand);
        case State::kControlHead: {
            // The names and text are built again on each try, while stepSent_ counts into the
            // header line made from them; the result must therefore be the same each time.
            lpr::ControlFile file = lpr::buildControlFile(port_, job_.printer(), job_.id());
            controlName_ = file.controlName, dataName_ = file.dataName, controlText_ = file.text;
            return send("\x02" + std::to_string(controlText_.size()) + " " + controlName_ + "\n",
                        commandTimeout, Kind::kCommand);
        }
        case State::kControlFile:
            // The closing zero byte ends the file and is not part of the count sent in the header.
            return send(controlText_ + std::string(1, '\0'), dataTimeout, Kind::kFile);
        case State::kDataHead: {
            // A streamed job's size is not known when its header goes out, so a placeholder takes
            // the place of the count.
            std::string count = engine_ == Engine::kSpooled ? std::to_string(spoolSize_)
                                                            : lpr::noByteCountPlaceholder();
            return send("\x03" + count + " " + dataName_ + "\n", commandTimeout, Kind::kCommand);
        }
        case State::kReceiveJobAnswer:
        case State::kControlHeadAnswer:
        case State::kControlFileAnswer:
        case State::kDataHeadAnswer:
            return answer(Kind::kAnswer);
        case State::kDataFile:
            // Streamed blocks went out as the spooler handed them over (sendBlock).
            return engine_ == Engine::kSpooled ? dataFile() : Step::kNext;
        case State::kDataEnd:
            return dataEnd();
        case State::kDataAnswer:
            return answer(Kind::kDataAnswer);
        case State::kDone:
            break;
    }
    return Step::kNext;
}

LpdExchange::Step LpdExchange::connect() {
    frame::TcpLink& link = job_.link(*port_.sockets);
    // The retry interval also serves as the time limit for connecting.
    DWORD error = link.connect(port_.server, lpr::lpdPort(), port_.retryInterval * 1000,
                               job_.watch(), kReservedPorts);
    if (error) return failed(error, Kind::kConnect, stepBegan_);
    job_.showStatus(kStatusSending);
    // This runs after every new connection, so a spooled job that starts over announces its
    // beginning and size again.
    if (engine_ == Engine::kSpooled) {
        job_.announce();
        job_.post(kMsgTransferBegins, static_cast<LPARAM>(spoolSize_));
    }
    return Step::kNext;
}

LpdExchange::Step LpdExchange::send(const std::string& bytes, DWORD timeoutSeconds, Kind kind) {
    // A step tried again sends only what did not go out yet.
    size_t sent = 0;
    DWORD error = job_.link(*port_.sockets)
                      .send(bytes.data() + stepSent_, bytes.size() - stepSent_,
                            timeoutSeconds * 1000, job_.watch(), &sent);
    // Added even on an error, since part of the bytes may have gone out before it.
    stepSent_ += sent;
    return error ? failed(error, kind, stepBegan_) : Step::kNext;
}

LpdExchange::Step LpdExchange::answer(Kind kind) {
    BYTE byte = 0;
    DWORD error =
        job_.link(*port_.sockets).receive(byte, port_.commandTimeout * 1000, job_.watch());
    // A streamed data file ends with the connection: a server that reads it to the end and then
    // closes has taken it.
    if (error == kClosedCode && kind == Kind::kDataAnswer && engine_ == Engine::kStreaming)
        return Step::kNext;
    if (error) return failed(error, kind, stepBegan_);
    // Zero is the server's consent; any other byte is a refusal, with 1 and 2 told apart for the
    // message.
    if (byte == 0) return Step::kNext;
    return refused(byte == 1 ? kRefusedWith1 : byte == 2 ? kRefusedWith2 : kRefusedOther);
}

LpdExchange::Step LpdExchange::dataFile() {
    frame::TcpLink& link = job_.link(*port_.sockets);
    // On entry the block is empty and stepSent_ is 0, which makes the first pass read. A file of
    // 150000 bytes goes out in blocks of 65536, 65536 and 18928; an empty file skips the loop.
    // After a retry the rest of the block is sent before more is read.
    while (spoolLeft_ > 0 || stepSent_ < block_.size()) {
        if (stepSent_ == block_.size()) {
            // The next block of the spool file (4096 bytes without a transfer buffer).
            size_t want = static_cast<size_t>(std::min<uint64_t>(
                spoolLeft_, port_.buffer.capacity() >= kBlockSize ? kBlockSize : 4096));
            block_.resize(want);
            DWORD read = 0;
            // A short read counts as a failure too: the server was promised spoolSize_ bytes.
            if (!ReadFile(port_.spoolFile, block_.data(), static_cast<DWORD>(want), &read,
                          nullptr) ||
                read != want) {
                job_.fail(frame::resourceText(kTextUnreadable));
                return Step::kEnded;
            }
            stepSent_ = 0;
            spoolLeft_ -= want;
        }
        // Timed per block, since stepBegan_ marks the start of the whole data step.
        uint64_t began = now();
        size_t sent = 0;
        DWORD error = link.send(block_.data() + stepSent_, block_.size() - stepSent_,
                                port_.dataTimeout * 1000, job_.watch(), &sent);
        stepSent_ += sent;
        if (error) {
            Step next = failed(error, Kind::kData, began);
            if (next != Step::kAgain) return next;
            continue;
        }
        // Each block that gets through clears the failure count, so a long job may survive many
        // short troubles.
        failures_.reset();
        job_.post(kMsgBytesSent, static_cast<LPARAM>(block_.size()));
    }
    block_.clear();
    return Step::kNext;
}

LpdExchange::Step LpdExchange::dataEnd() {
    // Until the server's TCP has every byte, a failure leaves the job incomplete there, and the
    // retry rules apply; after that the server may have taken it.
    frame::TcpLink& link = job_.link(*port_.sockets);
    DWORD error = 0;
    if (engine_ == Engine::kSpooled) {
        // If only the wait below fails and the step is repeated, stepSent_ is already 1 and no
        // second zero byte follows.
        Step sent = send(std::string(1, '\0'), port_.dataTimeout, Kind::kData);
        if (sent != Step::kNext) return sent;
        error = link.waitAcknowledged(port_.dataTimeout * 1000, job_.watch());
    } else {
        // A streamed job had no true count, so the end of sending is what tells the server that
        // the data is complete.
        error = link.finishSending(port_.dataTimeout * 1000, job_.watch());
    }
    return error ? failed(error, Kind::kData, stepBegan_) : Step::kNext;
}

// Sends one block from the spooler and returns when it is all out or the job has ended. The offset
// is kept locally, so stepSent_ plays no part here.
bool LpdExchange::sendBlock(const char* data, size_t size) {
    frame::TcpLink& link = job_.link(*port_.sockets);
    for (size_t offset = 0;;) {
        uint64_t began = now();
        size_t sent = 0;
        DWORD error =
            link.send(data + offset, size - offset, port_.dataTimeout * 1000, job_.watch(), &sent);
        offset += sent;
        if (!error) break;
        // For streamed data failed() gives either kAgain or kEnded, never kStartOver, so false
        // means that the job is over for this exchange.
        if (failed(error, Kind::kData, began) != Step::kAgain) return false;
    }
    failures_.reset();
    job_.post(kMsgBytesSent, static_cast<LPARAM>(size));
    return true;
}

// Decides what follows a transport error. The order of the tests matters: a vanished job comes
// first, then the cases that need no counting, and only then are the retry rules asked.
LpdExchange::Step LpdExchange::failed(DWORD code, Kind kind, uint64_t began) {
    if (code == kJobGoneCode || job_.watch().gone()) {
        job_.letGo();
        return Step::kEnded;
    }
    std::string reason = lpr::failureText(code, peer());
    bool streaming = engine_ == Engine::kStreaming;
    // A command that waits for room is waited for again, uncounted.
    if (streaming && kind == Kind::kCommand && frame::waitRanOut(code)) return Step::kAgain;
    if (kind == Kind::kDataAnswer && !frame::waitRanOut(code)) {
        // The server had the whole job: it is not sent again.
        job_.fail(reason);
        return Step::kEnded;
    }
    // All kinds of steps share failures_, so the rules are replaced before each count.
    failures_.setRules(rulesFor(kind));
    job_.showError(kStatusError, reason, port_.retryInterval * 1000);
    Retry verdict = failures_.failed(code, began);
    // A streamed job whose data began cannot go on on a new connection: the spooler sends it
    // again from its first byte.
    bool restartsJob = streaming && kind == Kind::kData;
    switch (verdict) {
        case Retry::kAgain:
            return Step::kAgain;
        case Retry::kLimit:
            if (kind == Kind::kConnect) return Step::kAgain;  // connecting never ends then
            // In a spooled job a server that is merely slow to answer is waited for on the same
            // connection; only a lost one leads to a new start.
            if (kind == Kind::kAnswer && !streaming && !dropped(code)) return Step::kAgain;
            if (restartsJob) break;
            job_.showError(kStatusWaiting, reason, port_.retryInterval * 1000);
            return Step::kStartOver;
        case Retry::kGoOn:
            if (kind == Kind::kConnect || (streaming && kind == Kind::kCommand))
                return Step::kAgain;
            if (restartsJob) break;
            return Step::kStartOver;
        case Retry::kStop:
            // The job may have been deleted while the retry rules were at work, so it is looked at
            // again before it is marked as failed.
            if (job_.watch().gone())
                job_.letGo();
            else
                job_.fail(kind == Kind::kDataAnswer
                              ? frame::resourceText(kTextNotConfirmed) + " (" + peer() + ")"
                              : reason);
            return Step::kEnded;
    }
    // Reached only by streamed data. This is the job's startOver(), not the exchange's: the
    // exchange ends and the data has to come anew from the spooler.
    job_.startOver();
    return Step::kEnded;
}

LpdExchange::Step LpdExchange::refused(DWORD code) {
    std::string reason = lpr::failureText(code, peer());
    // A refused streamed job cannot be sent again from here, and would be refused again.
    if (state_ == State::kDataAnswer && engine_ == Engine::kStreaming) {
        job_.fail(reason);
        return Step::kEnded;
    }
    // The refusal wait: LprRetryTimeout in steps of two seconds, then a new connection.
    job_.link(*port_.sockets).closeGracefully(job_.watch());
    job_.post(kMsgTransferRetried, static_cast<LPARAM>(job_.largestSize()));
    // Rounded up to whole steps: 10 seconds give 5 steps or 10000 ms, 5 seconds give 3 steps or
    // 6000 ms, and 0 gives no wait.
    DWORD waitMs = (port_.lprRetryTimeout + 1) / 2 * kRefusalStepMs;
    job_.showError(kStatusWaiting, reason, waitMs);
    if (!frame::sleepWatching(waitMs, job_.watch(), Clock::system())) {
        job_.letGo();
        return Step::kEnded;
    }
    // refusals_ is not reset by startOver() or by a successful step, so refusals add up over all
    // the job's connections. Every verdict but kStop tries again.
    if (refusals_.failed(code, now()) != Retry::kStop) return Step::kStartOver;
    if (job_.watch().gone())
        job_.letGo();
    else
        job_.fail(reason);
    return Step::kEnded;
}

void LpdExchange::startOver() {
    // The connection is dropped rather than closed in order, as the exchange on it is incomplete.
    job_.link(*port_.sockets).abort();
    state_ = State::kConnect;
    failures_.reset();
    stepSent_ = 0;
    block_.clear();
    if (engine_ == Engine::kSpooled) {
        // The data is sent whole on the new connection, so file position and remaining count have
        // to go back together.
        SetFilePointer(port_.spoolFile, 0, nullptr, FILE_BEGIN);
        spoolLeft_ = spoolSize_;
    }
}

void LpdExchange::finish() {
    // The connection is closed before the job is reported as done.
    job_.link(*port_.sockets).closeGracefully(job_.watch());
    job_.succeed();
}

namespace lpr {

std::string failureText(DWORD code, const std::string& peer) {
    UINT refusal = code == kRefusedWith1   ? 500
                   : code == kRefusedWith2 ? 501
                   : code == kRefusedOther ? 502
                                           : 0;
    // Zero marks a code that is not a refusal; the general texts cover it.
    if (!refusal) return frame::failureText(code, peer);
    std::string text = frame::resourceText(refusal);
    return peer.empty() ? text : text + " (" + peer + ")";
}

std::string reportText(DWORD code, const std::string& address, const std::string& peer) {
    if (code == kRefusedWith1 || code == kRefusedWith2 || code == kRefusedOther)
        return failureText(code, peer);
    return frame::reportText(code, address, peer);
}

std::string noByteCountPlaceholder() {
    char value[128] = {};
    GetPrivateProfileStringA("LprSystem", "NoByteCountMax", kDefaultPlaceholder, value,
                             sizeof value, systemFolderFile("LPRPORTM.INI").c_str());
    std::string text = value;
    // The value goes straight into the data header, so anything but digits, or nothing at all,
    // gives way to the default.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos
               ? text
               : kDefaultPlaceholder;
}

unsigned short lpdPort() {
    // Read from the file at every call, so a change counts from the next connection. A value out
    // of range, such as 70000, falls back to 515.
    UINT port = GetPrivateProfileIntA("LprSystem", "LpdPort", kLpdPort,
                                      systemFolderFile("LPRPORTM.INI").c_str());
    return port > 0 && port < 65536 ? static_cast<unsigned short>(port) : kLpdPort;
}

// Builds the control file and the two file names for a job. What cannot be found out stays empty,
// and its line is still written with the letter alone.
ControlFile buildControlFile(const LprPortContext& port, HANDLE printer, DWORD jobId) {
    char computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof computer;
    GetComputerNameA(computer, &size);
    char user[UNLEN + 1] = {};
    // GetComputerNameA() has changed size, so it is set anew for the user name.
    size = sizeof user;
    GetUserNameA(user, &size);
    std::string host = lineSafe(computer), account = lineSafe(cut(user, kMaxUserChars));
    std::string document;
    DWORD needed = 0;
    // The first call has no buffer and is expected to fail; it only tells how many bytes the
    // second one needs.
    if (!GetJobA(printer, jobId, 1, nullptr, 0, &needed) && needed) {
        std::vector<BYTE> info(needed);
        if (GetJobA(printer, jobId, 1, info.data(), needed, &needed)) {
            auto* job = reinterpret_cast<JOB_INFO_1A*>(info.data());
            document = lineSafe(job->pDocument ? job->pDocument : "");
        }
    }
    char name[64];
    ControlFile f;
    // Only the last three digits of the job number fit the name: job 12345 on PC1 gives
    // "cfA345PC1", and job 7 gives "cfA007PC1".
    std::snprintf(name, sizeof name, "cfA%03u%s", jobId % 1000, computer);
    f.controlName = name;
    std::snprintf(name, sizeof name, "dfA%03u%s", jobId % 1000, computer);
    f.dataName = name;
    std::string jobName = cut(document, kMaxJobName), source = cut(document, kMaxSourceName);
    // The class line and the "L" line ask for a banner page, so both depend on the same setting.
    if (port.banner == kLprBanner) f.text += "C" + host.substr(0, kMaxClassChars) + "\n";
    f.text += "H" + host + "\nP" + account + "\nJ" + jobName + "\n";
    if (port.banner == kLprBanner) f.text += "L" + account + "\n";
    // "l" has the data file printed with its control characters left in, which printer data needs;
    // it and "U" must name the same file as the data header.
    f.text += "N" + source + "\nl" + f.dataName + "\nU" + f.dataName + "\n";
    return f;
}

}  // namespace lpr
