// A probe port monitor for the spooler tests: one port "PROBE:", records what the spooler hands
// it, and can hold WritePort until the test lets it go. It reads its job's status bits through
// the spooler client calls, as a real monitor does.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "probemon.h"
#include "spooler/winsplp.h"
#include "spooler/winspool.h"
#include "win/files.h"
#include "win/windows.h"

namespace {

// How long a held WritePort waits at most before it gives up on the test.
constexpr auto kHoldLimit = std::chrono::seconds(20);

ProbeState state;
const char16_t kPortName[] = u"PROBE:";
const char16_t kMonitorName[] = u"Probe Monitor";

void record(const std::string& event) {
    std::lock_guard guard(state.lock);
    state.events.push_back(event);
    state.changed.notify_all();
}

DWORD jobStatus() {
    BYTE buffer[2048];
    DWORD needed = 0;
    if (!GetJobA(state.printer, state.job, 1, buffer, sizeof buffer, &needed)) return 0xFFFFFFFF;
    return reinterpret_cast<JOB_INFO_1A*>(buffer)->Status;
}

BOOL enumPorts(HANDLE, LPWSTR, DWORD level, LPBYTE buffer, DWORD cbBuf, LPDWORD needed,
               LPDWORD returned) {
    size_t strings = sizeof kPortName + sizeof kMonitorName * 2;
    *needed =
        static_cast<DWORD>((level == 1 ? sizeof(PORT_INFO_1W) : sizeof(PORT_INFO_2W)) + strings);
    if (returned) *returned = 0;
    if (!buffer || cbBuf < *needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* text = reinterpret_cast<char16_t*>(
        buffer + (level == 1 ? sizeof(PORT_INFO_1W) : sizeof(PORT_INFO_2W)));
    std::char_traits<char16_t>::copy(text, kPortName, 7);
    std::char_traits<char16_t>::copy(text + 7, kMonitorName, 14);
    if (level == 1)
        reinterpret_cast<PORT_INFO_1W*>(buffer)->pName = text;
    else
        *reinterpret_cast<PORT_INFO_2W*>(buffer) =
            PORT_INFO_2W{text, text + 7, text + 7, PORT_TYPE_WRITE, 0};
    if (returned) *returned = 1;
    return TRUE;
}

BOOL openPort(HANDLE, LPWSTR name, PHANDLE handle) {
    record("open");
    *handle = &state;
    return std::u16string(name) == kPortName;
}

BOOL startDocPort(HANDLE, LPWSTR printer, DWORD job, DWORD, LPBYTE) {
    {
        std::lock_guard guard(state.lock);
        state.data.clear();
        state.fromSpoolFile.clear();
        state.job = job;
    }
    OpenPrinterW(printer, &state.printer, nullptr);
    record("start " + std::to_string(job));
    return TRUE;
}

BOOL writePort(HANDLE, LPBYTE buffer, DWORD size, LPDWORD written) {
    std::unique_lock guard(state.lock);
    ++state.writesEntered;
    state.changed.notify_all();
    state.changed.wait_for(guard, kHoldLimit, [] { return !state.hold; });
    state.data.append(reinterpret_cast<char*>(buffer), size);
    HANDLE file = nullptr;
    uint64_t at = 0;
    if (winspool::spoolFileOfBlock(buffer, size, &file, &at)) {
        std::string back(size, '\0');
        ssize_t got =
            pread(winplat::fileDescriptor(file), back.data(), size, static_cast<off_t>(at));
        back.resize(got < 0 ? 0 : static_cast<size_t>(got));
        state.fromSpoolFile += back;
    }
    if (winspool::spoolFileOfBlock(buffer, size + 1, &file, &at)) ++state.widerBlocksNamed;
    guard.unlock();
    DWORD status = jobStatus();
    guard.lock();
    state.seenStatus.push_back(status);
    *written = size;
    return TRUE;
}

BOOL endDocPort(HANDLE) {
    DWORD status = jobStatus();
    std::string failWith;
    {
        std::lock_guard guard(state.lock);
        state.endStatus = status;
        failWith = state.failWith;
    }
    // Like a network monitor, say that the printer took the job (or why not) and remove it from
    // the queue; a job that is to start over or being deleted was not taken.
    if (status & (JOB_STATUS_RESTART | JOB_STATUS_DELETING)) {
    } else if (failWith.empty()) {
        SetJobA(state.printer, state.job, 0, nullptr, JOB_CONTROL_SENT_TO_PRINTER);
    } else {
        JOB_INFO_1A info{};
        info.pStatus = failWith.data();
        info.Status = JOB_STATUS_ERROR;
        SetJobA(state.printer, state.job, 1, reinterpret_cast<LPBYTE>(&info), 0);
    }
    SetJobA(state.printer, state.job, 0, nullptr, JOB_CONTROL_CANCEL);
    ClosePrinter(state.printer);
    state.printer = nullptr;
    record("end");
    return TRUE;
}

BOOL closePort(HANDLE) {
    record("close");
    return TRUE;
}

BOOL xcvOpen(HANDLE, LPCWSTR, ACCESS_MASK granted, PHANDLE handle) {
    *handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(granted) + 1);
    return TRUE;
}

// "Echo" answers its input; "Configure" needs administer rights.
DWORD xcvData(HANDLE handle, LPCWSTR command, PBYTE input, DWORD cbInput, PBYTE output,
              DWORD cbOutput, PDWORD needed) {
    ACCESS_MASK granted = static_cast<ACCESS_MASK>(reinterpret_cast<uintptr_t>(handle) - 1);
    std::u16string verb = command;
    if (verb == u"Configure")
        return (granted & SERVER_ACCESS_ADMINISTER) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    if (verb != u"Echo") return ERROR_INVALID_PARAMETER;
    *needed = cbInput;
    if (cbOutput < cbInput) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(output, input, cbInput);
    return ERROR_SUCCESS;
}

BOOL xcvClose(HANDLE) {
    return TRUE;
}
void shutdown(HANDLE) {}

MONITOR2 table = [] {
    MONITOR2 t{};
    t.cbSize = sizeof t;
    t.pfnEnumPorts = enumPorts;
    t.pfnOpenPort = openPort;
    t.pfnStartDocPort = startDocPort;
    t.pfnWritePort = writePort;
    t.pfnEndDocPort = endDocPort;
    t.pfnClosePort = closePort;
    t.pfnXcvOpenPort = xcvOpen;
    t.pfnXcvDataPort = xcvData;
    t.pfnXcvClosePort = xcvClose;
    t.pfnShutdown = shutdown;
    return t;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) LPMONITOR2 InitializePrintMonitor2(
    PMONITORINIT init, PHANDLE monitor) {
    if (!init || !init->bLocal) return nullptr;
    *monitor = &state;
    return &table;
}

// ---- for the tests, in the same process ----

extern "C" __attribute__((visibility("default"))) void* probeState() {
    return &state;
}
