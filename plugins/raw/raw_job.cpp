// A RAW job: the spooler's data written to one TCP connection to the printer, with the port's
// retry rules; the end of the connection is the end of the document.
#include <algorithm>
#include <new>

#include "plugins/frame/retry.h"
#include "plugins/raw/raw_port.h"
#include "portkit/job_map.h"
#include "win/windows.h"

namespace {

using frame::Clock;
using frame::kJobGoneCode;
using frame::kTimeoutCode;
using frame::Retry;
using frame::RetryCounter;
using frame::RetryRules;

constexpr UINT kStatusSending = 308, kStatusError = 309, kAskBeforeData = 315, kAskAfterData = 316,
               kTextNoData = 333, kTextJobIdError = 334;
// A name that does not resolve is looked up again after this pause.
constexpr DWORD kResolveFailurePauseMs = 5000;
// How long the end of a document waits for the printer to close its side.
constexpr DWORD kCloseWaitMs = 10000;

RawContext& contextOf(PortHandleRecord* record) {
    return *static_cast<RawContext*>(record->context);
}

bool isResolveError(DWORD code) {
    return code == WSAHOST_NOT_FOUND || code == WSATRY_AGAIN || code == WSANO_RECOVERY ||
           code == WSANO_DATA;
}

// The retry rules of a RAW port for one step.
RetryRules rules(const RawContext& port, UINT question, UINT type) {
    return RetryRules{port.retryCount, port.retryInfinity == frame::kRetryForever, port.retryInterval * 1000, question,
                      type};
}

// The error mail just before a question, once per job and failure: the printer's own error
// text, else the system's text of the error.
auto mailer(RawContext& port) {
    return [&port](DWORD code) {
        port.job.mailOnce(port.mail, code, [&port, code] {
            frame::TcpLink& link = port.job.link(*port.sockets);
            return frame::reportText(code, link.address(), link.peer());
        });
    };
}

// Connects with the retry rules; false when the job ended (failed, dropped or given back).
bool connect(RawContext& port) {
    frame::PortJob& job = port.job;
    frame::MessageBoxAsker asker;
    RetryCounter counter(rules(port, kAskBeforeData, MB_YESNO), Clock::system(), job.watch(), asker,
                         mailer(port));
    frame::TcpLink& link = job.link(*port.sockets);
    std::string printer = port.server() + ":" + std::to_string(port.portNr);
    for (;;) {
        uint64_t began = Clock::system().nowMs();
        DWORD error = link.connect(port.server(), static_cast<USHORT>(port.portNr),
                                   port.retryInterval * 1000, job.watch());
        if (error == 0) {
            job.showStatus(kStatusSending);
            return true;
        }
        if (error == kJobGoneCode || job.watch().gone()) {
            job.letGo();
            return false;
        }
        std::string reason =
            frame::failureText(error, link.address().empty() ? printer : link.peer());
        job.showError(kStatusError, reason, port.retryInterval * 1000);
        if (isResolveError(error) &&
            !frame::sleepWatching(kResolveFailurePauseMs, job.watch(), Clock::system())) {
            job.letGo();
            return false;
        }
        switch (counter.failed(error, began)) {
            case Retry::kAgain:
            case Retry::kLimit:  // no data went out: trying again is starting over
                continue;
            case Retry::kGoOn:
                if (counter.restOfInterval(began)) continue;
                [[fallthrough]];
            case Retry::kStop:
                if (job.watch().gone())
                    job.letGo();
                else
                    job.fail(reason);
                return false;
        }
    }
}

// What a failed send, or a failed end of the document, leads to: true when the step is to be
// tried again on the same connection; otherwise the job ended.
bool afterFailure(RawContext& port, RetryCounter& counter, DWORD error, uint64_t began) {
    frame::PortJob& job = port.job;
    if (error == kJobGoneCode || job.watch().gone()) {
        job.letGo();
        return false;
    }
    frame::TcpLink& link = job.link(*port.sockets);
    std::string reason = frame::failureText(error, link.peer());
    job.showError(kStatusError, reason, port.retryInterval * 1000);
    // Once data went out, the question only says that the job is stopped.
    if (link.sentAnything())
        counter.setQuestion(kAskAfterData, MB_OK);
    else
        counter.setQuestion(kAskBeforeData, MB_YESNO);
    switch (counter.failed(error, began)) {
        case Retry::kAgain:
            return true;
        case Retry::kGoOn:
            if (!counter.restOfInterval(began)) break;
            [[fallthrough]];
        case Retry::kLimit:
            job.startOver();  // the spooler sends the job again from its first byte
            return false;
        case Retry::kStop:
            break;
    }
    if (job.watch().gone())
        job.letGo();
    else
        job.fail(reason);
    return false;
}

// The end of a complete document: the sending side shut down, then every byte acknowledged by the
// printer's TCP (with the retry rules while it takes none), then the printer's close, waited for
// a while. A reset or refusal up to there is a failure; after every byte arrived it is never sent
// again.
void finish(RawContext& port) {
    frame::PortJob& job = port.job;
    frame::TcpLink& link = job.link(*port.sockets);
    frame::MessageBoxAsker asker;
    RetryCounter counter(rules(port, kAskAfterData, MB_OK), Clock::system(), job.watch(), asker,
                         mailer(port));
    for (;;) {
        uint64_t began = Clock::system().nowMs();
        DWORD error = link.finishSending(port.dataTimeout * 1000, job.watch());
        if (error == 0) break;
        if (!afterFailure(port, counter, error, began)) return;
    }
    DWORD error = link.awaitClose(kCloseWaitMs, job.watch());
    if (error == 0 || error == kTimeoutCode)  // a printer may keep its side open
        job.succeed();
    else if (error == kJobGoneCode || job.watch().gone())
        job.letGo();
    else
        job.fail(frame::failureText(error, link.peer()));
}

}  // namespace

RawContext::~RawContext() {
    job.release();
    delete sockets;
}

namespace raw {

BOOL openPort(LPCSTR, PortHandleRecord* record) {
    return frame::openConnection(contextOf(record).sockets,
                                 [] { return new (std::nothrow) frame::SocketLibrary; });
}

BOOL startDocPort(PortHandleRecord* record, LPCSTR, LPBYTE) {
    RawContext& port = contextOf(record);
    if (port.job.active()) return FALSE;  // the last job has not ended
    port.bytesSent = 0;
    if (port.viewerPath.empty()) port.viewerPath = frame::viewerPath(port.init);
    if (!port.job.begin(port.viewerPath, record, port.transfers)) {
        port.job.release();
        return FALSE;
    }
    port.readSettings();
    if (std::string refusal = port.job.whyNotServed(); !refusal.empty()) {
        port.job.fail(refusal);
        port.job.release();
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    port.job.announce();
    return TRUE;
}

BOOL writePort(PortHandleRecord* record, LPBYTE data, DWORD size, LPDWORD written) {
    RawContext& port = contextOf(record);
    frame::PortJob& job = port.job;
    *written = 0;
    if (!job.active()) return TRUE;  // the job ended: nothing more of it goes out
    bool grew = job.grow(port.bytesSent);
    if (job.phase() == frame::PortJob::Phase::kStarted) {
        job.startSending();
        if (!connect(port)) return TRUE;
        job.post(kMsgTransferBegins, static_cast<LPARAM>(job.largestSize()));
        grew = false;
    }
    if (grew) job.post(kMsgJobGrew, static_cast<LPARAM>(job.largestSize()));
    frame::TcpLink& link = job.link(*port.sockets);
    frame::MessageBoxAsker asker;
    RetryCounter counter(rules(port, kAskBeforeData, MB_YESNO), Clock::system(), job.watch(), asker,
                         mailer(port));
    for (size_t done = 0; done < size;) {
        uint64_t began = Clock::system().nowMs();
        size_t sent = 0;
        DWORD error =
            link.send(data + done, size - done, port.dataTimeout * 1000, job.watch(), &sent);
        done += sent;
        port.bytesSent += sent;
        if (sent > 0) counter.reset();
        if (error == 0) break;
        if (!afterFailure(port, counter, error, began)) {
            // Given back to the spooler, the data counts as taken: it is sent again from the start.
            if (job.phase() == frame::PortJob::Phase::kEnded) *written = size;
            return TRUE;
        }
    }
    job.showStatus(kStatusSending);
    job.post(kMsgBytesSent, static_cast<LPARAM>(size));
    *written = size;
    return TRUE;
}

BOOL endDocPort(PortHandleRecord* record) {
    RawContext& port = contextOf(record);
    frame::PortJob& job = port.job;
    if (record->jobId == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        MessageBoxA(nullptr, frame::resourceText(kTextJobIdError).c_str(), "EndDocPort", MB_OK);
        return FALSE;
    }
    if (job.active() && job.watch().gone()) {
        job.letGo();
    } else if (job.phase() == frame::PortJob::Phase::kStarted) {
        job.fail(frame::resourceText(kTextNoData));  // nothing reached the printer
    } else if (job.active()) {
        if (job.grow(port.bytesSent)) job.post(kMsgJobGrew, static_cast<LPARAM>(job.largestSize()));
        finish(port);
    }
    job.release();
    return TRUE;
}

BOOL closePort(PortHandleRecord* record) {
    RawContext& port = contextOf(record);
    if (port.sockets) port.sockets->stop();
    return TRUE;
}

}  // namespace raw
