// The monitor's own transceive commands: which library shows the port dialogs, whether a port name
// is taken, a port's protocol, deleting and locking ports, the common area and a port's address.
#include <cstring>
#include <string>
#include <vector>

#include "monitor/port_monitor.h"

namespace {

// Answers the monitor's own commands, each a handler with one common signature that returns a
// Win32 error code. runMonitorCommand looks the name up in kCommands and passes the buffers on;
// isMonitorCommand tells beforehand whether a name is in that table. Commands that read or change
// a port record look it up by name under the monitor's lock, those that lock, unlock or delete
// first ask isAdmin, and the rest need no such right.
constexpr char16_t kMonitorUiLibrary[] = u"portmuxui.dll";
// Two 4-byte numbers and two texts: 4 + 4 + 260 + 260 = 528.
constexpr DWORD kCommonAreaSize = 528;
// In bytes, so 130 UTF-16 units with the closing zero.
constexpr size_t kCommonAreaTextBytes = 260;
constexpr DWORD kDefaultValidJobsWatch = 1, kDefaultJobsInterval = 10;
constexpr size_t kAddressBufferSize = 64;

// Holds the monitor's lock for a scope, so every early return releases it.
class Lock {
public:
    Lock() { EnterCriticalSection(&portmux::monitor().lock); }
    ~Lock() { LeaveCriticalSection(&portmux::monitor().lock); }
};

bool isAdmin(const XcvContext* context) {
    return context->granted & SERVER_ACCESS_ADMINISTER;
}

DWORD monitorUi(PBYTE, DWORD, PBYTE output, DWORD cbOutput, PDWORD needed, XcvContext*) {
    // Counts the closing zero: 13 characters and the zero make 28 bytes. The size is reported
    // before the buffer is checked, so a caller can ask for it with no buffer.
    DWORD size = sizeof kMonitorUiLibrary;
    if (needed) *needed = size;
    if (!output || cbOutput < size) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(output, kMonitorUiLibrary, size);
    return ERROR_SUCCESS;
}

std::string withoutTrailingSlash(std::string name) {
    // Takes off one slash at most: "lp1/" becomes "lp1", and "lp1//" becomes "lp1/".
    if (!name.empty() && name.back() == '/') name.pop_back();
    return name;
}

// ERROR_SUCCESS means that the name is free and ERROR_DUP_NAME that it is taken. The ports come
// from the spooler's list, so those of other monitors count too.
DWORD isPortExist(PBYTE input, DWORD cbInput, PBYTE, DWORD, PDWORD, XcvContext*) {
    std::string name;
    if (!portmux::portNameFromInput(input, cbInput, name)) return ERROR_INVALID_PARAMETER;
    // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
    // leaving the size in `needed`.
    DWORD needed = 0, returned = 0;
    if (EnumPortsA(nullptr, 1, nullptr, 0, &needed, &returned))
        return ERROR_SUCCESS;  // no ports at all
    // A failed enumeration is reported as that failure: the name may well be taken.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return GetLastError();
    std::vector<BYTE> buffer(needed);
    if (!EnumPortsA(nullptr, 1, buffer.data(), needed, &needed, &returned)) return GetLastError();
    // Both sides lose a trailing slash and are compared without regard to case, so "LP1/" clashes
    // with "lp1".
    std::string wanted = withoutTrailingSlash(name);
    auto* ports = reinterpret_cast<PORT_INFO_1A*>(buffer.data());
    for (DWORD i = 0; i < returned; ++i)
        if (ports[i].pName &&
            lstrcmpiA(withoutTrailingSlash(ports[i].pName).c_str(), wanted.c_str()) == 0)
            return ERROR_DUP_NAME;
    return ERROR_SUCCESS;
}

// Shared by the commands that answer one 32-bit value about a named port.
template <typename Act>
DWORD portValue(PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput, PDWORD needed, Act act) {
    std::string name;
    if (!portmux::portNameFromInput(input, cbInput, name) || !needed)
        return ERROR_INVALID_PARAMETER;
    if (!output || cbOutput < sizeof(DWORD)) return ERROR_INSUFFICIENT_BUFFER;
    // Held over both the lookup and the action, so the entry cannot change in between and a lock
    // count is raised or lowered in one piece.
    Lock lock;
    PortEntry* entry = portmux::findPort(name);
    if (!entry) return ERROR_NOT_FOUND;
    DWORD value = act(entry->record);
    // Copied as bytes, since the caller's buffer need not be aligned for a DWORD.
    std::memcpy(output, &value, sizeof value);
    return ERROR_SUCCESS;
}

// Changes nothing and so asks for no administrator right, as with IsLockPort.
DWORD getPortType(PBYTE in, DWORD cbIn, PBYTE out, DWORD cbOut, PDWORD needed, XcvContext*) {
    return portValue(in, cbIn, out, cbOut, needed,
                     [](PortHandleRecord& r) { return r.protocolId; });
}

DWORD lockPort(PBYTE in, DWORD cbIn, PBYTE out, DWORD cbOut, PDWORD needed, XcvContext* context) {
    // Tested before the input is read, so a caller without the right does not learn whether the
    // port exists.
    if (!isAdmin(context)) return ERROR_ACCESS_DENIED;
    // Locks are counted, not just switched on, and the answer is the new count: the first lock on
    // a count of 0 answers 1.
    return portValue(in, cbIn, out, cbOut, needed,
                     [](PortHandleRecord& r) { return static_cast<DWORD>(++r.lockCount); });
}

DWORD unlockPort(PBYTE in, DWORD cbIn, PBYTE out, DWORD cbOut, PDWORD needed, XcvContext* context) {
    if (!isAdmin(context)) return ERROR_ACCESS_DENIED;
    // Takes back one lock and answers what remains: 2 becomes 1, and the port still counts as
    // locked.
    return portValue(in, cbIn, out, cbOut, needed,
                     [](PortHandleRecord& r) { return static_cast<DWORD>(--r.lockCount); });
}

DWORD isLockPort(PBYTE in, DWORD cbIn, PBYTE out, DWORD cbOut, PDWORD needed, XcvContext*) {
    // Answers the count itself, so any nonzero value means locked.
    return portValue(in, cbIn, out, cbOut, needed,
                     [](PortHandleRecord& r) { return static_cast<DWORD>(r.lockCount); });
}

DWORD deletePort(PBYTE input, DWORD cbInput, PBYTE, DWORD, PDWORD, XcvContext* context) {
    if (!isAdmin(context)) return ERROR_ACCESS_DENIED;
    std::string name;
    if (!portmux::portNameFromInput(input, cbInput, name)) return ERROR_INVALID_PARAMETER;
    return portmux::removePort(name);
}

// Fills a block of fixed layout: the ValidJobsWatch number at 0, JobsInterval at 4, the
// InstallFolder text at 8 and Viewer at 268. Readers of the block rely on these offsets.
DWORD getCommonArea(PBYTE, DWORD, PBYTE output, DWORD cbOutput, PDWORD needed, XcvContext*) {
    if (!output) return ERROR_INVALID_PARAMETER;
    if (cbOutput < kCommonAreaSize) {
        if (needed) *needed = kCommonAreaSize;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    PortMonitor& m = portmux::monitor();
    const MONITORREG* reg = m.init->pMonitorReg;
    auto root = reinterpret_cast<HANDLE>(m.init->hckRegistryRoot);
    BYTE area[kCommonAreaSize] = {};
    // Values that stand in for numbers the registry does not hold.
    DWORD watch = kDefaultValidJobsWatch, interval = kDefaultJobsInterval, size, type;
    size = sizeof watch;
    reg->fpQueryValue(root, u"ValidJobsWatch", &type, reinterpret_cast<PBYTE>(&watch), &size,
                      m.init->hSpooler);
    // Set again before each query, because the call overwrites it with the size it found.
    size = sizeof interval;
    reg->fpQueryValue(root, u"JobsInterval", &type, reinterpret_cast<PBYTE>(&interval), &size,
                      m.init->hSpooler);
    std::memcpy(area, &watch, 4);
    std::memcpy(area + 4, &interval, 4);
    BYTE text[kCommonAreaTextBytes];
    for (auto [name, offset] : {std::pair{u"InstallFolder", 8}, std::pair{u"Viewer", 268}}) {
        // Cleared for each name, so a short Viewer text is not followed by remains of
        // InstallFolder.
        std::memset(text, 0, sizeof text);
        size = sizeof text;
        if (reg->fpQueryValue(root, name, &type, text, &size, m.init->hSpooler) == ERROR_SUCCESS)
            std::memcpy(area + offset, text, kCommonAreaTextBytes);
        // Zeroes the last UTF-16 unit of each text, bytes 266 and 267 or 526 and 527, so that a
        // value filling its whole field still ends.
        area[offset + kCommonAreaTextBytes - 1] = area[offset + kCommonAreaTextBytes - 2] = 0;
    }
    std::memcpy(output, area, kCommonAreaSize);
    if (needed) *needed = kCommonAreaSize;
    return ERROR_SUCCESS;
}

// The port is the one the handle was opened for, taken from the context and not from the input.
DWORD ipAddress(PBYTE, DWORD, PBYTE output, DWORD cbOutput, PDWORD needed, XcvContext* context) {
    if (!needed) return ERROR_INVALID_PARAMETER;
    PluginFunctionTable* plugin = nullptr;
    std::string name;
    {
        // The lock covers only the lookup and the copying of the name. Resolving can take long,
        // and other commands can go on meanwhile.
        Lock lock;
        PortEntry* entry = portmux::findPort(context->object);
        if (!entry) return ERROR_NOT_FOUND;
        if (entry->record.plugin) plugin = &entry->record.plugin->table;
        name = entry->record.portName;
    }
    char address[kAddressBufferSize] = {};
    // A server that cannot be resolved: the port's address is not found.
    if (!plugin || !plugin->ResolvePortAddress ||
        !plugin->ResolvePortAddress(name.c_str(), address, sizeof address))
        return ERROR_NOT_FOUND;
    // Two bytes per UTF-16 unit and two for the closing zero: 9 characters need 20 bytes. The size
    // is set even when the buffer turns out too small.
    std::u16string wide = winplat::toWide(address);
    *needed = static_cast<DWORD>(wide.size() * 2 + 2);
    if (!output || cbOutput < *needed) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(output, wide.c_str(), *needed);
    return ERROR_SUCCESS;
}

using Handler = DWORD (*)(PBYTE, DWORD, PBYTE, DWORD, PDWORD, XcvContext*);
// A new command needs only a handler and a row here, since both functions below search this table.
const std::pair<const char16_t*, Handler> kCommands[] = {
    {u"MonitorUI", monitorUi},   {u"IsPortExist", isPortExist},     {u"GetPortType", getPortType},
    {u"DeletePort", deletePort}, {u"LockPort", lockPort},           {u"UnlockPort", unlockPort},
    {u"IsLockPort", isLockPort}, {u"GetCommonArea", getCommonArea}, {u"IPAddress", ipAddress},
};

Handler find(LPCWSTR command) {
    for (auto& [name, handler] : kCommands)
        if (std::u16string_view(name) == command) return handler;
    return nullptr;
}

}  // namespace

namespace portmux {

bool isMonitorCommand(LPCWSTR command) {
    // A null name counts as no command and is not passed to find.
    return command && find(command);
}

DWORD runMonitorCommand(LPCWSTR command, PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput,
                        PDWORD needed, XcvContext* context) {
    // A name that is not in the table is answered as an invalid parameter, with the output left
    // untouched.
    Handler handler = find(command);
    return handler ? handler(input, cbInput, output, cbOutput, needed, context)
                   : ERROR_INVALID_PARAMETER;
}

}  // namespace portmux
