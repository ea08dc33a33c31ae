// The LPR job pipeline: the spooler's port operations turned into one LPD transfer per job, with
// the job monitor told and the accounting hook informed.
#include <cstdio>
#include <cstring>
#include <new>

#include "plugins/frame/monitor_registry.h"
#include "plugins/lpr/lpr_pipeline.h"
#include "plugins/lpr/lpr_transfer.h"
#include "portkit/mon_intf.h"
#include "portkit/nsapi.h"
#include "portkit/spooler_queries.h"
#include "spooler/winspool.h"
#include "win/windows.h"

namespace {

constexpr size_t kBlockSize = 65536;

LprPortContext* portOf(PortHandleRecord* record) {
    return static_cast<LprPortContext*>(record->context);
}

void post(LprPortContext& port, UINT message, LPARAM value) {
    if (port.jobMonitor) port.jobMonitor->MessagePost(message, port.record->printerId, value);
}

void tellHook(LprPortContext& port, DWORD status) {
    CNsapi* hook = frame::accountingHook();
    if (hook && hook->IsEnableNsapi() && port.record)
        hook->EndDocPort(port.record->portIdentity, status);
}

void uncountStreaming(LprPortContext& port) {
    if (!port.streamingStarted) return;
    port.streamingStarted = false;
    port.transfers--;
}

void closeSpoolFile(LprPortContext& port, bool remove) {
    if (port.spoolFile) CloseHandle(port.spoolFile);
    port.spoolFile = nullptr;
    if (remove && !port.spoolFileName.empty()) DeleteFileA(port.spoolFileName.c_str());
    if (remove) port.spoolFileName.clear();
}

// Ends the job, after success as after failure: out of the queue, connection closed.
void endJob(LprPortContext& port) {
    if (port.printer) SetJobA(port.printer, port.jobId, 0, nullptr, JOB_CONTROL_CANCEL);
    if (port.connection) port.connection->closeGracefully();
    uncountStreaming(port);
    closeSpoolFile(port, true);
    port.buffer.clear();
    port.buffer.shrink_to_fit();
    if (port.printer) ClosePrinter(port.printer);
    port.printer = nullptr;
    delete port.jobMonitor;
    port.jobMonitor = nullptr;
}

// The spooler sends the job again from its start: what went out cannot be sent again. A streamed
// data file is reset, not closed, so that the server drops the part it has.
void restartJob(LprPortContext& port) {
    if (port.printer) SetJobA(port.printer, port.jobId, 0, nullptr, JOB_CONTROL_RESTART);
    if (port.connection) port.connection->abort();
    uncountStreaming(port);
    closeSpoolFile(port, true);
    port.buffer.clear();
}

// A transfer that did not get through: the job fails (kStop) or is sent again from its start.
void endFailedTransfer(LprPortContext& port, Verdict v) {
    post(port, kMsgTransferEnded, 1);
    if (v == Verdict::kStop) {
        tellHook(port, kTallyJobFailed);
        endJob(port);
    } else {
        tellHook(port, kTallyJobRestarted);
        restartJob(port);
    }
}

// Sends the buffered bytes as one block; false after the job was ended or restarted.
bool sendBlock(LprPortContext& port, const char* data, size_t size) {
    Verdict v = lpr::sendStreamBlock(port, data, size);
    if (v == Verdict::kNone) {
        post(port, kMsgBytesSent, static_cast<LPARAM>(size));
        return true;
    }
    endFailedTransfer(port, v);
    return false;
}

}  // namespace

namespace lpr {

BOOL openPort(LPCSTR, PortHandleRecord* record) {
    LprPortContext& port = *portOf(record);
    return frame::openConnection(port.connection,
                                 [&port] { return new (std::nothrow) LprConnection(port); });
}

BOOL startDocPort(PortHandleRecord* record, LPCSTR, LPBYTE) {
    LprPortContext& port = *portOf(record);
    port.record = record;
    port.streamingStarted = false;
    port.largestSize = 0;
    port.bytesAccepted = 0;
    port.jobId = record->jobId;
    port.spoolFile = nullptr;
    port.serverAddress = "127.0.0.1";
    if (!frame::beginJob(port.init, port.viewerPath, port.jobMonitor, record->printerName,
                         port.printer)) {
        endJob(port);
        return FALSE;
    }
    port.readSettings();
    if (frame::printsDirectly(port.printer)) {
        endJob(port);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool spoolFailed = false;
    if (port.transferMode == 1) {
        char temp[MAX_PATH];
        DWORD n = GetTempPathA(sizeof temp, temp);
        char name[MAX_PATH + 16];
        std::snprintf(name, sizeof name, "%s\\%05u.tmp", std::string(temp, n).c_str(), port.jobId);
        port.spoolFileName = name;
        DeleteFileA(name);  // one left by an earlier run of the same job id
        // Created exclusively in the private temporary folder: never through a planted link.
        port.spoolFile =
            CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (port.spoolFile == INVALID_HANDLE_VALUE) {
            port.spoolFile = nullptr;
            spoolFailed = true;
        }
    }
    if (!IsTrueJob(port.printer, port.jobId)) {
        endJob(port);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (spoolFailed) {
        endJob(port);
        return FALSE;
    }
    if (port.jobMonitor) {
        port.jobMonitor->ExecuteViewer(1);
        port.jobMonitor->SetJobInfoToMap(port.printer, record->printerId, port.jobId, nullptr);
        port.jobMonitor->HandleMessagePost(kMsgJobStart, record->printerId);
    }
    port.buffer.clear();
    port.buffer.reserve(kBlockSize);
    return TRUE;
}

BOOL writePort(PortHandleRecord* record, LPBYTE data, DWORD size, LPDWORD written) {
    LprPortContext& port = *portOf(record);
    *written = 0;
    if (!port.printer) return TRUE;  // the job has ended: nothing more goes out
    if (port.transferMode == 1) {
        if (!WriteFile(port.spoolFile, data, size, written, nullptr)) return FALSE;
        port.bytesAccepted += *written;
        return TRUE;
    }
    DWORD jobSize = GetJobSize(port.printer, port.jobId);
    bool grew = jobSize != CM_JOB_SIZE_FAILED && jobSize > port.largestSize;
    if (grew) port.largestSize = jobSize;
    if (!port.streamingStarted) {
        port.streamingStarted = true;
        port.transfers++;
        Verdict v = lpr::startStreaming(port);
        if (v != Verdict::kNone) {
            endFailedTransfer(port, v);
            return TRUE;
        }
        post(port, kMsgTransferBegins, static_cast<LPARAM>(port.largestSize));
        grew = false;
    }
    if (grew) post(port, kMsgJobGrew, static_cast<LPARAM>(port.largestSize));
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
    LprPortContext& port = *portOf(record);
    if (record->jobId == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!port.printer) return TRUE;  // ended already
    if (port.bytesAccepted == 0) {
        post(port, kMsgTransferEnded, 1);
        tellHook(port, kTallyJobFailed);
        endJob(port);
        return TRUE;
    }
    if (lpr::jobIsGoing(port)) {
        closeSpoolFile(port, false);
        post(port, kMsgTransferEnded, 1);
        tellHook(port, kTallyJobFailed);
        if (port.connection) port.connection->abort();  // a partial job must not print
        endJob(port);
        return TRUE;
    }
    DWORD status = 0;
    if (GetJobStatus(port.printer, port.jobId, &status) && (status & JOB_STATUS_RESTART)) {
        if (port.connection) port.connection->abort();
        uncountStreaming(port);
        closeSpoolFile(port, true);
        tellHook(port, kTallyJobRestarted);
        return TRUE;
    }
    bool sent = true;
    if (port.transferMode == 1) {
        port.transfers++;
        sent = lpr::sendSpoolFile(port) && !lpr::jobIsGoing(port);
        // A job deleted during the transfer was not sent.
        post(port, kMsgTransferEnded, sent ? 0 : 1);
        port.transfers--;
    } else {
        DWORD jobSize = GetJobSize(port.printer, port.jobId);
        uint64_t size = jobSize != CM_JOB_SIZE_FAILED && jobSize > port.largestSize
                            ? jobSize
                            : port.bytesAccepted;
        if (size > port.largestSize) {
            port.largestSize = size;
            post(port, kMsgJobGrew, static_cast<LPARAM>(size));
        }
        if (!port.buffer.empty() && !sendBlock(port, port.buffer.data(), port.buffer.size()))
            return TRUE;
        port.buffer.clear();
        post(port, kMsgTransferEnded, 0);
    }
    closeSpoolFile(port, false);
    tellHook(port, sent ? kTallyJobSent : kTallyJobFailed);
    if (sent) SetJobA(port.printer, port.jobId, 0, nullptr, JOB_CONTROL_SENT_TO_PRINTER);
    endJob(port);
    return TRUE;
}

BOOL closePort(PortHandleRecord* record) {
    LprPortContext& port = *portOf(record);
    if (port.connection) port.connection->stop();
    return TRUE;
}

}  // namespace lpr

LprPortContext::~LprPortContext() {
    delete connection;
    delete jobMonitor;
    if (printer) ClosePrinter(printer);
    if (spoolFile) CloseHandle(spoolFile);
}
