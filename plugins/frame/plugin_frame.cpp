// The plug-in frame: exports, the operation table and the operations shared by all plug-ins.
#include "plugins/frame/plugin_frame.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <mutex>
#include <set>

#include "plugins/frame/monitor_registry.h"
#include "portkit/job_map.h"
#include "portkit/mon_intf.h"
#include "portkit/utility.h"
#include "win/windows.h"

namespace {

// The contexts alive in this plug-in; it lives from attach to detach of the plug-in.
std::mutex contextLock;
// Guarded by contextLock and null outside attach to detach, which is why each user tests the
// pointer before using the set.
std::set<const PortContext*>* liveContexts = nullptr;

// Null until the table's Initialize or InitializeEx is called. The record belongs to the caller;
// only the pointer is kept, and frame::monitorInit hands it out.
PMONITORINIT initRecord = nullptr;
// Stays null when the plug-in is started through Initialize, which passes no hook.
CNsapi* hook = nullptr;
HMODULE ownModule = nullptr;
HMODULE resources = nullptr;

PluginInfo info = {kPluginProtocol.id, kPluginProtocol.name};
PluginInfoEx infoEx = {kPluginProtocol.id, kPluginProtocol.name, kPluginInterfaceFlag, nullptr,
                       kPluginProtocol.commands};

BOOL frameEntry(HMODULE module, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        liveContexts = new std::set<const PortContext*>;
        ownModule = module;
        resources = LoadResourceLibrary(kPluginProtocol.resourceTag);
        // Without a separate resource library the texts come from the plug-in itself. `resources`
        // then equals ownModule, and the detach branch must not free it.
        if (!resources) resources = ownModule;
    } else if (reason == DLL_PROCESS_DETACH) {
        if (resources && resources != ownModule) FreeLibrary(resources);
        resources = nullptr;
        // Taken so that the set does not vanish under a thread inside isLive. Once the pointer is
        // null, isLive answers false for every context.
        std::lock_guard guard(contextLock);
        delete liveContexts;
        liveContexts = nullptr;
    }
    return TRUE;
}

// Turns a handle record into its context, or null when the record is null or its context has been
// destroyed. The record itself must still be readable memory.
PortContext* contextOf(PortHandleRecord* record) {
    return record && PortContext::isLive(record->context) ? record->context : nullptr;
}

std::u16string wideName(const std::string& ansi) {
    return winplat::toWide(ansi);
}

// ---- common operations ---------------------------------------------------------------------

BOOL initializeEx(PMONITORINIT init, CNsapi* accounting) {
    // Stored before the clean-up below, whose early returns still answer TRUE: failing to find or
    // delete old spool files does not stop the plug-in from starting.
    initRecord = init;
    hook = accounting;
    // Spool files a crash or a restart left behind.
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(sizeof temp, temp);
    // GetTempPathA returns 0 on failure and the needed size when the buffer is too small; in both
    // cases temp holds no usable path.
    if (n == 0 || n >= sizeof temp) return TRUE;
    std::string folder(temp, n);
    std::string pattern = folder + "\\" + kPluginProtocol.spoolFilePattern;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return TRUE;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            DeleteFileA((folder + "\\" + found.cFileName).c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return TRUE;
}

BOOL terminate() {
    if (kPluginProtocol.terminate) kPluginProtocol.terminate();
    return TRUE;
}

BOOL initialize(PMONITORINIT init) {
    return initializeEx(init, nullptr);
}

// Ignores a null or already destroyed context. isLive has released contextLock by the time delete
// runs, which matters because the destructor takes the same non-recursive mutex.
void destroyPort(PortContext* context) {
    if (PortContext::isLive(context)) delete context;
}

// Bytes that enumPortsFill needs for the same port and level: the fixed record plus each string
// with its terminator. A port named "P1:" at level 1 adds 3 + 1 wide characters to PORT_INFO_1W;
// level 2 also counts the monitor name and the description. The two functions must count the same
// strings, or the caller's buffer will not fit. A dead context or another level needs 0 bytes.
DWORD enumPortsSize(PortContext* context, DWORD level) {
    if (!PortContext::isLive(context) || (level != 1 && level != 2)) return 0;
    const std::string& name = context->portName();
    size_t nameBytes = name.empty() ? 0 : (wideName(name).size() + 1) * sizeof(WCHAR);
    if (level == 1) return static_cast<DWORD>(sizeof(PORT_INFO_1W) + nameBytes);
    size_t monitorBytes = (std::char_traits<char16_t>::length(kMonitorNameW) + 1) * sizeof(WCHAR);
    size_t descriptionBytes =
        (std::char_traits<char16_t>::length(kPluginProtocol.description) + 1) * sizeof(WCHAR);
    return static_cast<DWORD>(sizeof(PORT_INFO_2W) + nameBytes + monitorBytes + descriptionBytes);
}

// Writes one port into a buffer shared by several: records grow upwards from `cursor`, strings
// grow downwards from `stringCursor`, and both are moved on for the next port. No room is checked
// here, so the caller must have reserved what enumPortsSize reported. On FALSE neither cursor has
// moved.
BOOL enumPortsFill(PortContext* context, DWORD level, LPBYTE* cursor, LPBYTE* stringCursor) {
    if (!PortContext::isLive(context) || context->portName().empty() ||
        (level != 1 && level != 2) || !cursor || !stringCursor)
        return FALSE;
    std::u16string strings[3] = {wideName(context->portName()), kMonitorNameW,
                                 kPluginProtocol.description};
    size_t count = level == 1 ? 1 : 3;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += (strings[i].size() + 1) * sizeof(WCHAR);
    *stringCursor -= total;
    LPWSTR placed[3] = {};
    // The string cursor has already been lowered by the total, so the strings are laid out upwards
    // from it and end where the previous port's strings begin.
    LPBYTE at = *stringCursor;
    for (size_t i = 0; i < count; ++i) {
        size_t bytes = (strings[i].size() + 1) * sizeof(WCHAR);
        std::memcpy(at, strings[i].c_str(), bytes);
        placed[i] = reinterpret_cast<LPWSTR>(at);
        at += bytes;
    }
    if (level == 1) {
        // The record holds addresses into the caller's buffer, not offsets, so the pointers are
        // good only while the buffer stays where it is.
        auto* record = reinterpret_cast<PORT_INFO_1W*>(*cursor);
        record->pName = placed[0];
        *cursor += sizeof(PORT_INFO_1W);
    } else {
        auto* record = reinterpret_cast<PORT_INFO_2W*>(*cursor);
        *record = PORT_INFO_2W{placed[0], placed[1], placed[2], PORT_TYPE_WRITE, 0};
        *cursor += sizeof(PORT_INFO_2W);
    }
    return TRUE;
}

BOOL isPortBusy(PortHandleRecord* record) {
    PortContext* context = contextOf(record);
    return context && context->transfers.load() > 0 ? TRUE : FALSE;
}

// Answers 0 for a dead context too, so 0 alone does not show that the port is live.
DWORD getPortValue(PortHandleRecord* record) {
    PortContext* context = contextOf(record);
    return context ? context->reservedValue : 0;
}

const XcvCommandEntry* findCommand(LPCWSTR command) {
    if (!command || !kPluginProtocol.commands) return nullptr;
    // The table ends with an entry whose name is null. Names must match exactly, including case.
    for (const XcvCommandEntry* e = kPluginProtocol.commands; e->name; ++e)
        if (std::u16string_view(e->name) == command) return e;
    return nullptr;
}

BOOL isXcvCommand(LPCWSTR command) {
    return findCommand(command) ? TRUE : FALSE;
}

// Returns the handler's own code. An unknown command also gives 0, so isXcvCommand is what tells
// it from a handler that returned 0. Any exception from the handler is reported as
// ERROR_NOT_ENOUGH_MEMORY.
DWORD xcvData(LPCWSTR command, PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput,
              PDWORD needed, AddPortCallback addPort) {
    const XcvCommandEntry* entry = findCommand(command);
    if (!entry || !entry->handler) return 0;
    try {
        return entry->handler(input, cbInput, output, cbOutput, needed, addPort);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// The pointer refers to the context's own string and is valid only while the context lives; the
// caller must not free it.
LPCSTR getPortName(PortContext* context) {
    return PortContext::isLive(context) ? context->portName().c_str() : nullptr;
}

// Finds the IPv4 address of the port's host and writes it as dotted text. An address already in
// dotted form is used without a name lookup; anything else goes to the resolver, which can block.
BOOL resolvePortAddress(LPCSTR portName, LPSTR buffer, DWORD size) {
    if (!portName || !buffer || !kPluginProtocol.hostOfPort) return FALSE;
    std::string host = kPluginProtocol.hostOfPort(portName);
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
        addrinfo hints{}, *found = nullptr;
        // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. Only
        // the first address found is used.
        hints.ai_family = AF_INET;
        if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
            return FALSE;
        address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    if (std::strlen(dotted) + 1 > size) return FALSE;
    std::memcpy(buffer, dotted, std::strlen(dotted) + 1);
    return TRUE;
}

// ---- protocol operations behind the context check --------------------------------------------

// Runs a protocol operation for a live context; no exception leaves the plug-in: out of memory
// answers FALSE with ERROR_NOT_ENOUGH_MEMORY.
template <typename Operation, typename... Args>
BOOL guarded(PortHandleRecord* record, Operation operation, Args... args) {
    // A missing protocol operation answers FALSE just as a dead context does, and neither sets a
    // last error. contextLock is no longer held when the operation runs, so the operation may
    // itself create or destroy contexts.
    if (!contextOf(record) || !operation) return FALSE;
    try {
        return operation(args...);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// Has its own try block instead of using guarded, because no handle record or context exists yet.
PortContext* createPort(PMONITORINIT init, HANDLE key, LPCSTR name) {
    try {
        return kPluginProtocol.createPort ? kPluginProtocol.createPort(init, key, name) : nullptr;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}
// The record must already carry a live context when this is called, since guarded checks it before
// the protocol sees the name.
BOOL openPort(LPCSTR name, PortHandleRecord* record) {
    return guarded(record, kPluginProtocol.openPort, name, record);
}
BOOL startDocPort(PortHandleRecord* record, LPCSTR printer, LPBYTE doc) {
    return guarded(record, kPluginProtocol.startDocPort, record, printer, doc);
}
BOOL writePort(PortHandleRecord* record, LPBYTE data, DWORD size, LPDWORD written) {
    return guarded(record, kPluginProtocol.writePort, record, data, size, written);
}
BOOL endDocPort(PortHandleRecord* record) {
    return guarded(record, kPluginProtocol.endDocPort, record);
}
BOOL closePort(PortHandleRecord* record) {
    return guarded(record, kPluginProtocol.closePort, record);
}
BOOL deletePort(PMONITORINIT init, DWORD reserved, PortHandleRecord* record) {
    return guarded(record, kPluginProtocol.deletePort, init, reserved, record);
}
// Port pages have no handle record, so there is no context to check; a protocol without the
// operation answers FALSE.
BOOL createPortPage(PortPageRecord* page, HANDLE xcv) {
    return kPluginProtocol.createPortPage ? kPluginProtocol.createPortPage(page, xcv) : FALSE;
}
void destroyPortPage(PortPageRecord* page) {
    if (kPluginProtocol.destroyPortPage) kPluginProtocol.destroyPortPage(page);
}
BOOL configurePortUI(LPCSTR name, HWND parent, HANDLE xcv) {
    return kPluginProtocol.configurePortUI ? kPluginProtocol.configurePortUI(name, parent, xcv)
                                           : FALSE;
}

}  // namespace

PORTWISE_MODULE_ENTRY(frameEntry)

PortContext::PortContext(std::string portName) : portName_(std::move(portName)) {
    // From here on isLive accepts this address, until the destructor removes it. A context made
    // while the set is absent is never registered and counts as dead.
    std::lock_guard guard(contextLock);
    if (liveContexts) liveContexts->insert(this);
}

PortContext::~PortContext() {
    std::lock_guard guard(contextLock);
    if (liveContexts) liveContexts->erase(this);
}

// The pointer is only looked up by value and never dereferenced, so a pointer to a destroyed
// context may be passed.
bool PortContext::isLive(const PortContext* context) {
    std::lock_guard guard(contextLock);
    return context && liveContexts && liveContexts->count(context) != 0;
}

namespace frame {
PMONITORINIT monitorInit() {
    return initRecord;
}
// Tells the viewer that a port is gone. Does nothing when no viewer path is configured or the
// interface cannot be set up. The message itself carries only 0; the port name is handed over
// before it is posted.
void reportDeletedPort(const std::string& portName) {
    CMonIntf monitor;
    std::string viewer = viewerPath(monitorInit());
    if (viewer.empty() || !monitor.InitInterfaceEx(viewer.c_str())) return;
    monitor.ExecuteViewer(0);
    monitor.SetPrinterInfoToMap(portName.c_str());
    monitor.HandleMessagePost(kMsgPortDeleted, 0);
}

// Joins the two root values with a backslash, and is empty unless both are present. Each is read
// with 520 bytes, room for 259 UTF-16 units and the terminator.
std::string viewerPath(PMONITORINIT init) {
    if (!init) return {};
    MonitorKey root(init);
    std::string folder = root.getString("InstallFolder", 520),
                viewer = root.getString("Viewer", 520);
    return folder.empty() || viewer.empty() ? std::string() : folder + "\\" + viewer;
}

CNsapi* accountingHook() {
    return hook;
}
HMODULE resourceModule() {
    return resources;
}
std::string resourceText(UINT id) {
    // Zeroed so that an id without a string gives an empty text; longer strings are cut to 511
    // bytes.
    char text[512] = {};
    LoadStringA(resources, id, text, sizeof text);
    return text;
}
// Reads a UTF-16 name from raw bytes, low byte first, so the input needs no alignment. The bytes
// 4C 00 50 00 00 00 give "LP". A terminator is required within `size`: without one, or with null
// input, the result is false and `name` is unchanged. An odd last byte is ignored.
bool portNameFromInput(PBYTE input, DWORD size, std::string& name) {
    if (!input) return false;
    std::u16string wide;
    for (DWORD i = 0; i + 1 < size; i += 2) {
        char16_t c = static_cast<char16_t>(input[i] | (input[i + 1] << 8));
        if (c == 0) {
            name = winplat::fromWide(wide);
            return true;
        }
        wide.push_back(c);
    }
    return false;
}

BOOL removePortKey(PMONITORINIT init, const std::string& portName,
                   std::initializer_list<const char*> subKeys) {
    // If "Ports" cannot be opened, the open below it fails too, and the single port.valid() test
    // covers both.
    MonitorKey ports = MonitorKey(init).open("Ports", KEY_ALL_ACCESS);
    MonitorKey port = ports.open(portName, KEY_ALL_ACCESS);
    BOOL removed = FALSE;
    if (port.valid()) {
        // The subkeys go first because the registry does not delete a key that still has any.
        // Their results are ignored, as a port need not have each of them; only the deletion of
        // the port's key decides the answer.
        port.deleteKey("ErrorEnv");
        for (const char* subKey : subKeys) port.deleteKey(subKey);
        removed = ports.deleteKey(portName) == ERROR_SUCCESS ? TRUE : FALSE;
    }
    // The viewer is told even when the key was missing or could not be deleted.
    reportDeletedPort(portName);
    return removed;
}

HMODULE pluginModule() {
    return ownModule;
}
const PluginInfo& pluginInfo() {
    return info;
}
}  // namespace frame

PORTWISE_EXPORT const PluginInfo* CmGetPluginInfo() {
    return &info;
}

PORTWISE_EXPORT PluginInfoEx* CmGetPluginInfoEx() {
    return &infoEx;
}

// Fills the caller's table with this plug-in's operations; a null table is refused. Entries that a
// protocol does not supply still get a function here, and the wrapper answers for the missing
// operation.
PORTWISE_EXPORT BOOL InitializeLocalFuncEx(PluginFunctionTable* table) {
    if (!table) return FALSE;
    table->Initialize = initialize;
    table->Terminate = terminate;
    table->CreatePort = createPort;
    table->DestroyPort = destroyPort;
    table->EnumPortsSize = enumPortsSize;
    table->EnumPortsFill = enumPortsFill;
    table->OpenPort = openPort;
    table->StartDocPort = startDocPort;
    table->WritePort = writePort;
    table->EndDocPort = endDocPort;
    table->ClosePort = closePort;
    table->IsPortBusy = isPortBusy;
    table->CreatePortPage = createPortPage;
    table->DestroyPortPage = destroyPortPage;
    table->GetPortValue = getPortValue;
    table->ConfigurePortUI = configurePortUI;
    table->DeletePort = deletePort;
    table->IsXcvCommand = isXcvCommand;
    table->XcvData = xcvData;
    table->InitializeEx = initializeEx;
    table->GetPortName = getPortName;
    table->ResolvePortAddress = resolvePortAddress;
    return TRUE;
}
