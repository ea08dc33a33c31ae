// A test plug-in on the shared frame (protocol 1): ports are registry keys with "Protocol" 1; it
// records every operation the monitor calls and keeps what it is sent.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "plugins/frame/plugin_frame.h"
#include "portkit/nsapi.h"
#include "testplug.h"
#include "win/windows.h"

namespace {

// Supplies the monitor with a protocol table whose callbacks record their calls in testLog, which
// an in-process test reaches through testPlugLog(). For a job, startDocPort empties the data,
// writePort appends to it, and endDocPort reports the status to the accounting hook and removes
// the job. testLog.lock guards the shared fields. The hold flags work as gates: a callback counts
// itself in, notifies, then waits until the test clears the flag under the lock and notifies
// changed.
TestPlugLog testLog;

// Takes testLog.lock itself, and std::mutex is not recursive, so a caller must not already hold
// it.
void note(const std::string& call) {
    std::lock_guard guard(testLog.lock);
    testLog.calls.push_back(call);
}

class TestContext : public PortContext {
public:
    using PortContext::PortContext;
};

PortContext* createPort(PMONITORINIT, HANDLE, LPCSTR name) {
    note(std::string("create ") + name);
    return new TestContext(name);
}

BOOL openPort(LPCSTR name, PortHandleRecord* record) {
    // The comparison is of text, not pointers: the suffix appears when the record passed in
    // carries a different port name from the one being opened.
    note(std::string("open ") + name +
         (record->portName == std::string(name) ? "" : " (other record)"));
    return TRUE;
}

BOOL startDocPort(PortHandleRecord* record, LPCSTR printer, LPBYTE) {
    // Zeroed so that a failed atom lookup logs an empty name.
    char atomName[128] = {};
    GetAtomNameA(static_cast<ATOM>(record->printerId), atomName, sizeof atomName);
    char line[512];
    std::snprintf(line, sizeof line, "start %s printer=%s atom=%s job=%u", record->portName,
                  printer, atomName, record->jobId);
    note(line);
    // Paired with the decrement in endDocPort; the count stays raised while the job is being sent.
    record->context->transfers++;
    // Locked only now because note() above needed the lock. Clearing here, not at the end of a
    // job, leaves the last job's data readable until the next one starts.
    std::lock_guard guard(testLog.lock);
    testLog.data.clear();
    return TRUE;
}

BOOL writePort(PortHandleRecord*, LPBYTE data, DWORD size, LPDWORD written) {
    std::unique_lock guard(testLog.lock);
    // Counted before the wait, so a test can see that a write has arrived while it is still being
    // held.
    ++testLog.writesEntered;
    testLog.changed.notify_all();
    // The wait releases the lock, letting the test change hold. After 20 seconds the write goes on
    // even if hold is still set, so a failed test cannot block the monitor forever.
    testLog.changed.wait_for(guard, std::chrono::seconds(20), [] { return !testLog.hold; });
    testLog.data.append(reinterpret_cast<char*>(data), size);
    *written = size;
    return TRUE;
}

BOOL endDocPort(PortHandleRecord* record) {
    note("end");
    record->context->transfers--;
    // The hook may be absent or switched off; the job is then still completed below.
    if (CNsapi* hook = frame::accountingHook(); hook && hook->IsEnableNsapi()) {
        std::lock_guard guard(testLog.lock);
        hook->EndDocPort(record->portIdentity, testLog.endStatus);
    }
    // Say the printer took the job and remove it, as the protocol plug-ins do.
    HANDLE printer = nullptr;
    if (OpenPrinterA(record->printerName, &printer, nullptr)) {
        SetJobA(printer, record->jobId, 0, nullptr, JOB_CONTROL_SENT_TO_PRINTER);
        SetJobA(printer, record->jobId, 0, nullptr, JOB_CONTROL_CANCEL);
        ClosePrinter(printer);
    }
    return TRUE;
}

BOOL closePort(PortHandleRecord* record) {
    note(std::string("close ") + record->portName);
    return TRUE;
}

BOOL deletePort(PMONITORINIT init, DWORD, PortHandleRecord* record) {
    note(std::string("delete ") + record->portName);
    {
        // The inner scope drops the lock before the registry work, so other callbacks can record
        // meanwhile.
        std::unique_lock guard(testLog.lock);
        ++testLog.deletesEntered;
        testLog.changed.notify_all();
        testLog.changed.wait_for(guard, std::chrono::seconds(20),
                                 [] { return !testLog.holdDelete; });
    }
    HANDLE ports = nullptr;
    const MONITORREG* reg = init->pMonitorReg;
    if (reg->fpOpenKey(reinterpret_cast<HANDLE>(init->hckRegistryRoot), u"Ports", KEY_ALL_ACCESS,
                       &ports, init->hSpooler) != ERROR_SUCCESS)
        return FALSE;
    std::u16string name = winplat::toWide(record->portName);
    // The result is kept so that the parent key is closed whether or not the deletion succeeded.
    LONG s = reg->fpDeleteKey(ports, name.c_str(), init->hSpooler);
    reg->fpCloseKey(ports, init->hSpooler);
    return s == ERROR_SUCCESS;
}

// "TST:AddPort" (UTF-16 name): stores the port and registers it with the monitor.
DWORD addPort(PBYTE input, DWORD cbInput, PBYTE, DWORD, PDWORD, AddPortCallback add) {
    // cbInput counts bytes: "lp" with its terminator is 6 bytes, thus 3 units, and the loop below
    // trims the zero to leave 2. Untrimmed, the terminator would become part of the name that is
    // logged and registered.
    std::u16string name(reinterpret_cast<char16_t*>(input), cbInput / 2);
    while (!name.empty() && name.back() == 0) name.pop_back();
    PMONITORINIT init = frame::monitorInit();
    HANDLE key = nullptr;
    DWORD protocol = 1;
    std::u16string path = u"Ports\\" + name;
    if (init->pMonitorReg->fpCreateKey(reinterpret_cast<HANDLE>(init->hckRegistryRoot),
                                       path.c_str(), 0, KEY_ALL_ACCESS, nullptr, &key, nullptr,
                                       init->hSpooler) != ERROR_SUCCESS)
        return ERROR_CANTWRITE;
    init->pMonitorReg->fpSetValue(key, u"Protocol", REG_DWORD, reinterpret_cast<BYTE*>(&protocol),
                                  4, init->hSpooler);
    init->pMonitorReg->fpCloseKey(key, init->hSpooler);
    std::string ansi = winplat::fromWide(name);
    note("add " + ansi);
    return add(ansi.c_str(), &frame::pluginInfo(), new TestContext(ansi)) ? ERROR_SUCCESS
                                                                          : ERROR_NOT_ENOUGH_MEMORY;
}

// The table is passed without a count, so the null pair marks its end.
const XcvCommandEntry kCommands[] = {{u"TST:AddPort", addPort}, {nullptr, nullptr}};

std::string hostOfPort(const std::string& name) {
    // "h@q" gives "h". Without an '@', find returns npos and the whole name comes back.
    return name.substr(0, name.find('@'));
}

}  // namespace

// Entries are matched by position, so a callback must stay in its slot and unused slots need their
// nullptr.
extern const PluginProtocol kPluginProtocol = {
    1,
    "LPR",
    u"Tarel LPR Plugin",
    "*.LPR",
    "CTst",
    kCommands,
    hostOfPort,
    createPort,
    openPort,
    startDocPort,
    writePort,
    endDocPort,
    closePort,
    deletePort,
    nullptr,
    nullptr,
    nullptr,
    [] { note("terminate"); },
};

extern "C" __attribute__((visibility("default"))) TestPlugLog* testPlugLog() {
    return &testLog;
}
