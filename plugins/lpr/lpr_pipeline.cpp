// The LPR job pipeline: the spooler's port operations turned into one LPD exchange per job,
// streamed while the job is spooled or sent from a spool file at its end.
#include "plugins/lpr/lpr_pipeline.h"

#include <cstdio>
#include <new>

#include "plugins/lpr/lpr_exchange.h"
#include "portkit/job_map.h"
#include "spooler/winspool.h"
#include "win/windows.h"

namespace {

constexpr size_t kBlockSize = 65536;
constexpr UINT kTextNoData = 333, kTextNoSpoolFile = 337, kTextSpoolWrite = 338;

LprPortContext& portOf(PortHandleRecord* record) {
    return *static_cast<LprPortContext*>(record->context);
}

void closeSpoolFile(LprPortContext& port) {
    if (port.spoolFile) CloseHandle(port.spoolFile);
    port.spoolFile = nullptr;
    if (!port.spoolFileName.empty()) DeleteFileA(port.spoolFileName.c_str());
    port.spoolFileName.clear();
}

// What the job leaves on the port once it ended, whichever way.
void releaseJob(LprPortContext& port) {
    port.exchange.reset();
    closeSpoolFile(port);
    port.buffer.clear();
    port.job.release();
}

bool createSpoolFile(LprPortContext& port) {
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(sizeof temp, temp);
    char name[MAX_PATH + 16];
    std::snprintf(name, sizeof name, "%s\\%05u.tmp", std::string(temp, n).c_str(), port.job.id());
    port.spoolFileName = name;
    DeleteFileA(name);  // one left by an earlier run of the same job id
    // Created exclusively in the private temporary folder: never through a planted link.
    port.spoolFile =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (port.spoolFile != INVALID_HANDLE_VALUE) return true;
    port.spoolFile = nullptr;
    return false;
}

// Sends one block of a streamed job; false when the job ended.
bool sendBlock(LprPortContext& port, const char* data, size_t size) {
    return port.exchange->sendBlock(data, size);
}

}  // namespace

namespace lpr {

BOOL openPort(LPCSTR, PortHandleRecord* record) {
    return frame::openConnection(portOf(record).sockets,
                                 [] { return new (std::nothrow) frame::SocketLibrary; });
}

BOOL startDocPort(PortHandleRecord* record, LPCSTR, LPBYTE) {
    LprPortContext& port = portOf(record);
    releaseJob(port);
    port.bytesAccepted = 0;
    if (port.viewerPath.empty()) port.viewerPath = frame::viewerPath(port.init);
    if (!port.job.begin(port.viewerPath, record, port.transfers)) {
        releaseJob(port);
        return FALSE;
    }
    port.readSettings();
    std::string refusal = port.job.whyNotServed();
    if (refusal.empty() && port.transferMode == kLprSpooled && !createSpoolFile(port))
        refusal = frame::resourceText(kTextNoSpoolFile);
    if (!refusal.empty()) {
        DWORD error =
            port.spoolFileName.empty() || port.spoolFile ? ERROR_INVALID_PARAMETER : GetLastError();
        port.job.fail(refusal);
        releaseJob(port);
        SetLastError(error);
        return FALSE;
    }
    port.job.announce();
    port.buffer.clear();
    port.buffer.reserve(kBlockSize);
    return TRUE;
}

BOOL writePort(PortHandleRecord* record, LPBYTE data, DWORD size, LPDWORD written) {
    LprPortContext& port = portOf(record);
    frame::PortJob& job = port.job;
    *written = 0;
    if (!job.active()) return TRUE;  // the job ended: nothing more of it goes out
    if (port.transferMode == kLprSpooled) {
        if (!WriteFile(port.spoolFile, data, size, written, nullptr)) {
            job.fail(frame::resourceText(kTextSpoolWrite));
            releaseJob(port);
            return FALSE;
        }
        port.bytesAccepted += *written;
        return TRUE;
    }
    bool grew = job.grow(0);
    if (job.phase() == frame::PortJob::Phase::kStarted) {
        job.startSending();
        port.exchange = std::make_unique<LpdExchange>(port, LpdExchange::Engine::kStreaming);
        if (!port.exchange->runUntil(LpdExchange::State::kDataFile)) return TRUE;
        job.post(kMsgTransferBegins, static_cast<LPARAM>(job.largestSize()));
        grew = false;
    }
    if (grew) job.post(kMsgJobGrew, static_cast<LPARAM>(job.largestSize()));
    // Small writes are gathered into blocks; a write larger than a block goes out directly.
    const char* bytes = reinterpret_cast<const char*>(data);
    if (port.buffer.size() + size <= kBlockSize) {
        port.buffer.append(bytes, size);
    } else {
        if (!port.buffer.empty()) {
            if (!sendBlock(port, port.buffer.data(), port.buffer.size())) return TRUE;
            port.buffer.clear();
        }
        if (size <= kBlockSize)
            port.buffer.append(bytes, size);
        else if (!sendBlock(port, bytes, size))
            return TRUE;
    }
    *written = size;
    port.bytesAccepted += size;
    return TRUE;
}

BOOL endDocPort(PortHandleRecord* record) {
    LprPortContext& port = portOf(record);
    frame::PortJob& job = port.job;
    if (record->jobId == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!job.active()) {
        // Ended while it was written (failed, or given back to the spooler).
    } else if (job.watch().gone()) {
        job.letGo();
    } else if (port.bytesAccepted == 0) {
        job.fail(frame::resourceText(kTextNoData));  // nothing reached the printer
    } else if (port.transferMode == kLprSpooled) {
        job.startSending();
        LpdExchange exchange(port, LpdExchange::Engine::kSpooled);
        exchange.runUntil(LpdExchange::State::kDone);
    } else {
        if (job.grow(port.bytesAccepted))
            job.post(kMsgJobGrew, static_cast<LPARAM>(job.largestSize()));
        bool sent = port.buffer.empty() || sendBlock(port, port.buffer.data(), port.buffer.size());
        port.buffer.clear();
        if (sent) port.exchange->runUntil(LpdExchange::State::kDone);
    }
    releaseJob(port);
    return TRUE;
}

BOOL closePort(PortHandleRecord* record) {
    LprPortContext& port = portOf(record);
    if (port.sockets) port.sockets->stop();
    return TRUE;
}

}  // namespace lpr

LprPortContext::~LprPortContext() {
    releaseJob(*this);
    delete sockets;
}
