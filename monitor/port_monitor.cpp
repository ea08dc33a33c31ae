// portmux: the spooler's port monitor. It finds the protocol plug-ins beside it, binds each
// configured port to the plug-in of its protocol and forwards every spooler call for a port to it.
#include "monitor/port_monitor.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "portkit/utility.h"

namespace {

// Gives the spooler a MONITOR2 table whose functions look up a port and pass the call to the
// function table of the plug-in bound to it. InitializePrintMonitor2 stores the init block, loads
// the plug-ins and then creates the ports from the registry; the order matters because binding a
// port searches the plug-in list. All functions share one PortMonitor, made at process attach,
// whose critical section guards the port list. Opening, writing and deleting call the plug-in
// outside that lock, so openCount and removing protect the entry meanwhile. Xcv commands are
// offered to the plug-ins first, then to the monitor's own set.
constexpr size_t kPortNameChars = 1025;  // name buffer of the port enumeration, in UTF-16 units

// Set at process attach and cleared at detach. portmux::monitor() dereferences it without a check,
// so it may be called only between the two.
PortMonitor* theMonitor = nullptr;
// Static because InitializePrintMonitor2 returns its address and the spooler calls through it long
// after that function has returned.
MONITOR2 table;

// Holds the monitor's lock to the end of the scope, so early returns release it too. A critical
// section may be entered again by the thread that owns it.
class Lock {
public:
    Lock() { EnterCriticalSection(&portmux::monitor().lock); }
    ~Lock() { LeaveCriticalSection(&portmux::monitor().lock); }
};

// Converts a spooler string to the ANSI code page; false when it does not convert.
bool toAnsi(LPCWSTR text, std::string& out) {
    if (!text) return false;
    // A length of -1 makes the count include the terminator: "LPT1" gives 5. Zero means failure.
    int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return false;
    out.assign(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), size, nullptr, nullptr) <= 0)
        return false;
    // Drops the converted terminator, so that "LPT1" ends with size() 4.
    out.resize(static_cast<size_t>(size - 1));
    return true;
}

// Compares addresses only and does not read through the handle, so a foreign value simply yields
// false. The caller holds the lock, since this walks the list.
bool isPortEntry(HANDLE handle) {
    for (PortEntry* p = portmux::monitor().ports; p; p = p->record.next)
        if (p == handle) return true;
    return false;
}

// The entry behind a spooler port handle, with its plug-in; null when it is none of ours.
PortEntry* portOf(HANDLE handle) {
    Lock lock;
    auto* entry = static_cast<PortEntry*>(handle);
    // isPortEntry must confirm the address before entry->record is read. The lock ends on return;
    // from then on the open count left by openPort is what stops removePort from deleting the
    // entry.
    return isPortEntry(handle) && entry->record.plugin ? entry : nullptr;
}

// Walks the links rather than the entries, so an empty list needs no case of its own. Ports keep
// their order of addition, which is also the order enumPorts visits them in. Call with the lock
// held, except where nothing else can reach the list.
void appendPort(PortEntry* entry) {
    PortEntry** tail = &portmux::monitor().ports;
    while (*tail) tail = &(*tail)->record.next;
    *tail = entry;
}

// ---- discovery and loading -------------------------------------------------------------------

PluginEntry* accept(HMODULE module) {
    // A file that matches *.MON need not be a plug-in. Without this export, or without the
    // interface flag in its info, it is refused and discoverPlugins unloads it.
    auto getInfo =
        reinterpret_cast<PFN_CmGetPluginInfoEx>(GetProcAddress(module, "CmGetPluginInfoEx"));
    PluginInfoEx* info = getInfo ? getInfo() : nullptr;
    if (!info || !(info->flags & kPluginInterfaceFlag)) return nullptr;
    // Written into the plug-in's own info block before its other functions run, so they can
    // already read it.
    info->identity = kMonitorName;
    auto* entry = new (std::nothrow) PluginEntry;
    if (!entry) return nullptr;
    entry->module = module;
    entry->info = info;
    auto fill = reinterpret_cast<PFN_InitializeLocalFuncEx>(
        GetProcAddress(module, "InitializeLocalFuncEx"));
    // A module without the export leaves ok FALSE and is refused. One that fills the table but
    // offers neither initializer is accepted as it stands.
    BOOL ok = fill ? fill(&entry->table) : FALSE;
    if (ok) {
        // InitializeEx is preferred because it also receives the hook, which is null if its
        // allocation failed.
        PortMonitor& m = portmux::monitor();
        if (entry->table.InitializeEx)
            ok = entry->table.InitializeEx(m.init, m.hook);
        else if (entry->table.Initialize)
            ok = entry->table.Initialize(m.init);
    }
    if (!ok) {
        entry->module = nullptr;  // the caller unloads it, once
        delete entry;
        return nullptr;
    }
    return entry;
}

// Links the accepted modules in the order the file search returns them. pluginFor takes the first
// match, so this order decides which plug-in serves a protocol id that two of them claim. A result
// of 0 makes InitializePrintMonitor2 fail.
int discoverPlugins() {
    PortMonitor& m = portmux::monitor();
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(m.module, path, sizeof path);
    std::string pattern = "*.MON", folder;
    // A return equal to the buffer size means the path was cut, so it is not used and own stays
    // empty.
    std::string own(path, n < sizeof path ? n : 0);
    size_t slash = own.rfind('\\');
    if (n && slash != std::string::npos) {
        // From "C:\mon\a.dll" the folder is "C:\mon\", backslash included, and the pattern
        // "C:\mon\*.MON". The folder is needed again for loading, because cFileName holds no path.
        folder = own.substr(0, slash + 1);
        pattern = folder + pattern;
    }
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    PluginEntry** tail = &m.plugins;
    do {
        HMODULE module = LoadLibraryA((folder + found.cFileName).c_str());
        // In a do-while loop, continue jumps to the condition, so the search still advances to the
        // next file.
        if (!module) continue;
        PluginEntry* entry = accept(module);
        if (!entry) {
            FreeLibrary(module);
            continue;
        }
        *tail = entry;
        tail = &entry->next;
        ++m.pluginCount;
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return m.pluginCount;
}

// Makes an entry for each subkey of "Ports" with a usable "Protocol" value and returns how many
// found a plug-in, which can be fewer than the entries made. Needs m.init and the finished plug-in
// list.
int loadPorts() {
    PortMonitor& m = portmux::monitor();
    const MONITORREG* reg = m.init->pMonitorReg;
    HANDLE spooler = m.init->hSpooler;
    HANDLE ports = nullptr;
    if (reg->fpOpenKey(reinterpret_cast<HANDLE>(m.init->hckRegistryRoot), u"Ports", KEY_READ,
                       &ports, spooler) != ERROR_SUCCESS)
        return 0;
    int bound = 0;
    {
        Lock lock;
        WCHAR name[kPortNameChars];
        for (DWORD index = 0;; ++index) {
            // The call takes the buffer size in cch and returns the name's length there. Without
            // the reset, a short name would shrink the buffer offered for the next one.
            DWORD cch = kPortNameChars;
            if (reg->fpEnumKey(ports, index, name, &cch, nullptr, spooler) != ERROR_SUCCESS) break;
            HANDLE key = nullptr;
            if (reg->fpOpenKey(ports, name, KEY_QUERY_VALUE, &key, spooler) != ERROR_SUCCESS)
                continue;
            std::string ansi;
            DWORD protocol = 0, size = sizeof protocol, type = 0;
            // A query also succeeds for other value types that fit in four bytes, so type and size
            // are both checked before protocol is used.
            if (!toAnsi(name, ansi) ||
                reg->fpQueryValue(key, u"Protocol", &type, reinterpret_cast<PBYTE>(&protocol),
                                  &size, spooler) != ERROR_SUCCESS ||
                type != REG_DWORD || size != sizeof protocol) {
                reg->fpCloseKey(key, spooler);
                continue;
            }
            PortEntry* entry = PortEntry::create(ansi.c_str(), protocol);
            if (!entry) {
                reg->fpCloseKey(key, spooler);
                break;
            }
            // A port whose protocol has no plug-in is still listed, with plugin null. openPort
            // refuses it, but its name stays taken for addPortCallback.
            if (PluginEntry* plugin = portmux::pluginFor(protocol)) {
                // The key is open only during this call; it is closed at the end of the loop pass.
                // A plug-in without CreatePort is bound with a null context.
                entry->record.context = plugin->table.CreatePort
                                            ? plugin->table.CreatePort(m.init, key, ansi.c_str())
                                            : nullptr;
                entry->record.plugin = plugin;
                ++bound;
            }
            appendPort(entry);
            reg->fpCloseKey(key, spooler);
        }
    }
    reg->fpCloseKey(ports, spooler);
    return bound;
}

// The ports go first (each plug-in destroys its contexts), then the plug-ins, each told to
// terminate before it is unloaded; all under the lock, so that no call finds a half-released list.
void releasePortsAndPlugins() {
    PortMonitor& m = portmux::monitor();
    Lock lock;
    // Ports go first because ~PortEntry calls DestroyPort, which lies in plug-in code that
    // FreeLibrary may unmap. Each entry is unlinked before it is deleted, so the list does not
    // point at freed memory.
    while (PortEntry* entry = m.ports) {
        m.ports = entry->record.next;
        delete entry;
    }
    while (PluginEntry* plugin = m.plugins) {
        m.plugins = plugin->next;
        delete plugin;
    }
    m.pluginCount = 0;
}

// ---- the spooler's entries -------------------------------------------------------------------

BOOL enumPorts(HANDLE, LPWSTR, DWORD level, LPBYTE ports, DWORD cbBuf, LPDWORD needed,
               LPDWORD returned) {
    if (level > 2) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (returned) *returned = 0;
    if (!needed) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Held over both passes, so the size is measured and the buffer filled from the same port
    // list.
    Lock lock;
    DWORD total = 0;
    for (PortEntry* p = portmux::monitor().ports; p; p = p->record.next)
        if (p->record.plugin && p->record.plugin->table.EnumPortsSize && level >= 1)
            total += p->record.plugin->table.EnumPortsSize(p->record.context, level);
    *needed = total;
    // The required size is already in *needed, so the caller can allocate that much and call
    // again.
    if (!ports || cbBuf < total) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Structures grow up from the start of the buffer and strings down from its end. Both
    // positions are passed by address, so that each plug-in can carry on where the one before it
    // stopped.
    LPBYTE cursor = ports, strings = ports + cbBuf;
    DWORD count = 0;
    for (PortEntry* p = portmux::monitor().ports; p; p = p->record.next)
        if (p->record.plugin && p->record.plugin->table.EnumPortsFill &&
            p->record.plugin->table.EnumPortsFill(p->record.context, level, &cursor, &strings))
            ++count;
    if (returned) *returned = count;
    return TRUE;
}

// Counts the port open, then calls the plug-in without the lock, and takes the count back if that
// fails. The handle given out is the address of the PortEntry, which portOf later looks for in the
// list.
BOOL openPort(HANDLE, LPWSTR name, PHANDLE handle) {
    std::string ansi;
    if (!toAnsi(name, ansi) || !handle) return FALSE;
    PortEntry* entry;
    {
        // Counted open before the lock goes: a DeletePort meanwhile finds the port busy.
        Lock lock;
        entry = portmux::findPort(ansi);
        if (!entry || !entry->record.plugin || entry->removing) return FALSE;
        ++entry->openCount;
    }
    // Used without the lock: while openCount is above zero, removePort answers ERROR_BUSY and
    // leaves the entry alone.
    PluginFunctionTable& plugin = entry->record.plugin->table;
    if (!plugin.OpenPort || !plugin.OpenPort(ansi.c_str(), &entry->record)) {
        Lock lock;
        // Without this, a failed open would leave the port busy for good and removePort would keep
        // refusing it.
        --entry->openCount;
        return FALSE;
    }
    *handle = entry;
    CNsapi* hook = portmux::monitor().hook;
    if (hook && hook->IsEnableNsapi()) hook->OpenPort(ansi.c_str(), handle);
    return TRUE;
}

// Notes printer and job in the port's record, lets an enabled hook refuse the job, and only then
// starts the document in the plug-in.
BOOL startDocPort(HANDLE port, LPWSTR printerName, DWORD jobId, DWORD level, LPBYTE docInfo) {
    PortEntry* entry = portOf(port);
    std::string printer;
    if (!entry || !toAnsi(printerName, printer)) return FALSE;
    PortHandleRecord& record = entry->record;
    ATOM atom = FindAtomA(printer.c_str());
    if (!atom) atom = AddAtomA(printer.c_str());
    record.printerId = atom;
    // The comparison ignores case, so a name that differs only in case keeps the spelling stored
    // before.
    if (lstrcmpiA(record.printerName, printer.c_str()) != 0) {
        // A name too long for the field is cut at a character boundary.
        std::memset(record.printerName, 0, sizeof record.printerName);
        // The field has just been zeroed and the limit leaves out its last byte, so the text stays
        // terminated.
        mbsncpyNBytes(record.printerName, printer.c_str(), sizeof record.printerName - 1);
    }
    record.jobId = jobId;
    PluginFunctionTable& plugin = record.plugin->table;
    CNsapi* hook = portmux::monitor().hook;
    // The hook is asked only when the plug-in can supply both a port name and an address. If
    // either lookup fails, the job goes on without it.
    if (hook && hook->IsEnableNsapi() && plugin.GetPortName && plugin.ResolvePortAddress) {
        LPCSTR nameText = plugin.GetPortName(record.context);
        char address[128];
        if (nameText && plugin.ResolvePortAddress(nameText, address, sizeof address) &&
            !hook->StartDocPort(entry, record.printerName, jobId, level, docInfo, nameText,
                                address))
            return FALSE;
    }
    return plugin.StartDocPort ? plugin.StartDocPort(&record, record.printerName, docInfo) : FALSE;
}

BOOL writePort(HANDLE port, LPBYTE buffer, DWORD size, LPDWORD written) {
    PortEntry* entry = portOf(port);
    if (!entry || !entry->record.plugin->table.WritePort) return FALSE;
    PluginFunctionTable& plugin = entry->record.plugin->table;
    CNsapi* hook = portmux::monitor().hook;
    // With no enabled hook, the spooler's buffer goes to the plug-in unchanged.
    if (!hook || !hook->IsEnableNsapi())
        return plugin.WritePort(&entry->record, buffer, size, written);
    // The hook sees the data first and can refuse it. GetEffectiveAddress may then put another
    // buffer and length in place of the spooler's, so the plug-in can be given more or fewer bytes
    // than size.
    if (!hook->WritePort(entry, buffer, size, written)) return FALSE;
    LPBYTE data = buffer;
    DWORD length = size;
    hook->GetEffectiveAddress(&data, &length);
    BOOL ok = plugin.WritePort(&entry->record, data, length, written);
    if (ok) {
        // Must come before the cap on the next line. If size is 1000 and the plug-in reports 1040
        // bytes from the hook's buffer, the hook is told 1040 and the spooler 1000.
        hook->WritePortResult(entry, written ? *written : 0);
        if (written && *written > size) *written = size;  // the spooler only knows its own bytes
    }
    return ok;
}

// Leaves openCount alone: the port stays open until closePort.
BOOL endDocPort(HANDLE port) {
    PortEntry* entry = portOf(port);
    return entry && entry->record.plugin->table.EndDocPort
               ? entry->record.plugin->table.EndDocPort(&entry->record)
               : FALSE;
}

BOOL closePort(HANDLE port) {
    PortEntry* entry = portOf(port);
    if (!entry) return FALSE;
    CNsapi* hook = portmux::monitor().hook;
    if (hook && hook->IsEnableNsapi()) hook->ClosePort(entry);
    BOOL ok = entry->record.plugin->table.ClosePort
                  ? entry->record.plugin->table.ClosePort(&entry->record)
                  : FALSE;
    // The count drops only after the plug-in's ClosePort has returned, so until then removePort
    // finds the port busy. It drops even if that call failed, and a surplus close cannot take it
    // below zero.
    Lock lock;
    if (entry->openCount > 0) --entry->openCount;
    return ok;
}

// Reading is not forwarded: each call fails without asking a plug-in.
BOOL readPort(HANDLE, LPBYTE, DWORD, LPDWORD) {
    return FALSE;
}
BOOL setPortTimeOuts(HANDLE, LPCOMMTIMEOUTS, DWORD) {
    return FALSE;
}

// The handle is a heap XcvContext, owned by the monitor's list until xcvClosePort. Process detach
// frees those still in the list.
BOOL xcvOpenPort(HANDLE, LPCWSTR object, ACCESS_MASK granted, PHANDLE handle) {
    auto* context = new (std::nothrow) XcvContext;
    if (!context || !handle) {
        delete context;
        return FALSE;
    }
    if (object) toAnsi(object, context->object);
    // Kept because xcvDataPort tests these rights on later calls, which bring only the handle.
    context->granted = granted;
    Lock lock;
    PortMonitor& m = portmux::monitor();
    // Inserted at the head, so the newest context has a null previous.
    context->next = m.xcvs;
    if (m.xcvs) m.xcvs->previous = context;
    m.xcvs = context;
    *handle = context;
    return TRUE;
}

// A plug-in's new port joins the list, unless a port of that name is there already: the check
// and the addition are one step under the lock, so that of two adds of one name one fails
// (ERROR_DUP_NAME).
BOOL addPortCallback(LPCSTR name, const PluginInfo* info, PortContext* context) {
    if (!info || !name) return FALSE;
    PortEntry* entry = PortEntry::create(name, info->protocolId);
    if (!entry) return FALSE;
    entry->record.context = context;
    // Done before taking the lock: the plug-in list is built during initialization and next
    // changes when it is released.
    entry->record.plugin = portmux::pluginFor(info->protocolId);
    Lock lock;
    if (portmux::findPort(name)) {
        entry->record.context = nullptr;  // stays the plug-in's, which deletes it
        delete entry;
        SetLastError(ERROR_DUP_NAME);
        return FALSE;
    }
    appendPort(entry);
    return TRUE;
}

// The first plug-in that claims the command handles it, so a plug-in takes precedence over a
// monitor command of the same name.
DWORD xcvDataPort(HANDLE xcv, LPCWSTR command, PBYTE input, DWORD cbInput, PBYTE output,
                  DWORD cbOutput, PDWORD needed) {
    auto* context = static_cast<XcvContext*>(xcv);
    if (!context || !command) return ERROR_INVALID_PARAMETER;
    for (PluginEntry* p = portmux::monitor().plugins; p; p = p->next) {
        if (!p->table.IsXcvCommand || !p->table.IsXcvCommand(command)) continue;
        // Checked once a plug-in has claimed the command and before its XcvData runs.
        if (!(context->granted & SERVER_ACCESS_ADMINISTER)) return ERROR_ACCESS_DENIED;
        // addPortCallback goes along so that a command which creates a port can enter it in the
        // monitor's list.
        return p->table.XcvData ? p->table.XcvData(command, input, cbInput, output, cbOutput,
                                                   needed, addPortCallback)
                                : ERROR_INVALID_PARAMETER;
    }
    if (portmux::isMonitorCommand(command))
        return portmux::runMonitorCommand(command, input, cbInput, output, cbOutput, needed,
                                          context);
    return ERROR_INVALID_PARAMETER;
}

BOOL xcvClosePort(HANDLE xcv) {
    auto* context = static_cast<XcvContext*>(xcv);
    if (!context) return FALSE;
    {
        Lock lock;
        PortMonitor& m = portmux::monitor();
        // The back link allows unlinking without a walk. The head has no previous, so m.xcvs is
        // moved separately.
        if (context->previous) context->previous->next = context->next;
        if (context->next) context->next->previous = context->previous;
        if (m.xcvs == context) m.xcvs = context->next;
    }
    delete context;
    return TRUE;
}

// Releases ports and plug-ins only; the PortMonitor, its hook and its lock last until process
// detach, where a second release finds both lists empty.
void shutdownMonitor(HANDLE monitor) {
    if (!monitor) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    releasePortsAndPlugins();
}

BOOL monitorEntry(HMODULE module, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        theMonitor = new (std::nothrow) PortMonitor;
        if (!theMonitor) return FALSE;
        theMonitor->module = module;
        InitializeCriticalSection(&theMonitor->lock);
        theMonitor->resources = LoadResourceLibrary("CMlt");
        // The module serves as its own resource source when the library is absent. Detach
        // therefore compares the two handles, so as not to free itself.
        if (!theMonitor->resources) theMonitor->resources = module;
    } else if (reason == DLL_PROCESS_DETACH && theMonitor) {
        // Takes the lock, so it must run before DeleteCriticalSection. It also precedes deleting
        // the hook, which plug-ins received in InitializeEx.
        releasePortsAndPlugins();
        while (XcvContext* x = theMonitor->xcvs) {
            theMonitor->xcvs = x->next;
            delete x;
        }
        DeleteCriticalSection(&theMonitor->lock);
        delete theMonitor->hook;
        if (theMonitor->resources && theMonitor->resources != module)
            FreeLibrary(theMonitor->resources);
        delete theMonitor;
        theMonitor = nullptr;
    }
    return TRUE;
}

}  // namespace

PORTWISE_MODULE_ENTRY(monitorEntry)

PluginEntry::~PluginEntry() {
    // Terminate is code inside the module, so it must run before the module is unloaded.
    if (table.Terminate) table.Terminate();
    if (module) FreeLibrary(module);
}

PortEntry* PortEntry::create(LPCSTR name, ProtocolId protocol) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* entry = new (std::nothrow) PortEntry;
    // A null copy stands for either allocation failing, so one check covers both; deleting a null
    // entry does nothing.
    char* copy = entry ? new (std::nothrow) char[std::strlen(name) + 1] : nullptr;
    if (!copy) {
        delete entry;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::strcpy(copy, name);
    entry->record.portName = copy;
    entry->record.protocolId = protocol;
    // Leads from the record, which is all a plug-in is given, back to its entry.
    entry->record.portIdentity = entry;
    return entry;
}

PortEntry::~PortEntry() {
    // Clearing record.context keeps DestroyPort from running; addPortCallback relies on this when
    // it drops a duplicate.
    if (record.plugin && record.context && record.plugin->table.DestroyPort)
        record.plugin->table.DestroyPort(record.context);
    delete[] record.portName;
    if (record.printerId) DeleteAtom(static_cast<ATOM>(record.printerId));
}

namespace portmux {

PortMonitor& monitor() {
    return *theMonitor;
}

PortEntry* findPort(const std::string& name) {
    for (PortEntry* p = monitor().ports; p; p = p->record.next)
        if (lstrcmpiA(p->record.portName, name.c_str()) == 0) return p;
    return nullptr;
}

PluginEntry* pluginFor(ProtocolId protocol) {
    for (PluginEntry* p = monitor().plugins; p; p = p->next)
        if (p->info->protocolId == protocol) return p;
    return nullptr;
}

// Works in three steps: mark the entry under the lock, ask the plug-in without it, then lock again
// to unlink and free the entry or to clear the mark.
DWORD removePort(const std::string& name) {
    PortEntry* entry;
    {
        Lock lock;
        entry = findPort(name);
        // An unknown name, or a port without a plug-in, counts as success and changes nothing.
        if (!entry || !entry->record.plugin) return ERROR_SUCCESS;
        // Open by the spooler (or being opened), or being removed already: freeing it now would
        // pull the entry from under the other caller.
        if (entry->openCount > 0 || entry->removing) return ERROR_BUSY;
        entry->removing = true;
    }
    // The plug-in runs without the lock; the entry stays, marked, until it is done.
    PluginFunctionTable& plugin = entry->record.plugin->table;
    // The plug-in may know of use that openCount does not show. If it reports busy, its DeletePort
    // is not called.
    bool busy = plugin.IsPortBusy && plugin.IsPortBusy(&entry->record);
    bool removed =
        !busy && plugin.DeletePort && plugin.DeletePort(monitor().init, 0, &entry->record);
    Lock lock;
    if (!removed) {
        entry->removing = false;
        return busy ? ERROR_BUSY : ERROR_SUCCESS;
    }
    // The link is searched for only now, because other ports may have come or gone while the lock
    // was free.
    PortEntry** link = &monitor().ports;
    while (*link && *link != entry) link = &(*link)->record.next;
    if (*link) *link = entry->record.next;
    delete entry;  // destroys the plug-in's context too
    return ERROR_SUCCESS;
}

bool portNameFromInput(PBYTE input, DWORD cbInput, std::string& name) {
    constexpr size_t kMaxNameChars = 1024;  // the name and its terminator fit 1024 bytes in ANSI
    if (!input || cbInput < 2) return false;
    // Rounds down, so an odd last byte is ignored and the loop stays within cbInput.
    size_t units = cbInput / 2;
    std::u16string wide;
    for (size_t i = 0; i < units; ++i) {
        // Built from single bytes, low byte first, so the input need not be aligned: 0x41 0x00
        // gives 'A'.
        char16_t c = static_cast<char16_t>(input[2 * i] | (input[2 * i + 1] << 8));
        if (c == 0) {
            if (wide.empty()) return false;
            name = winplat::fromWide(wide);
            return name.size() < kMaxNameChars;
        }
        wide.push_back(c);
    }
    return false;  // no terminator within the input
}

}  // namespace portmux

PORTWISE_EXPORT LPMONITOR2 InitializePrintMonitor2(PMONITORINIT init, PHANDLE monitorHandle) {
    if (init && !init->bLocal) return nullptr;  // a clustered spooler gets no monitor
    if (!init) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    PortMonitor& m = portmux::monitor();
    // Stored first because accept passes it to the plug-ins and loadPorts takes its registry
    // functions from it.
    m.init = init;
    m.hook = new (std::nothrow) CNsapi(init);
    // The hook is set up before discovery, since accept hands it to each InitializeEx.
    if (m.hook) m.hook->Initialize(init);
    if (discoverPlugins() == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // The count is not needed: a monitor without ports is still valid, and plug-ins can add some
    // later through addPortCallback.
    loadPorts();
    // Entries not assigned below stay null.
    std::memset(&table, 0, sizeof table);
    table.pfnEnumPorts = enumPorts;
    table.pfnOpenPort = openPort;
    table.pfnStartDocPort = startDocPort;
    table.pfnWritePort = writePort;
    table.pfnReadPort = readPort;
    table.pfnEndDocPort = endDocPort;
    table.pfnClosePort = closePort;
    table.pfnSetPortTimeOuts = setPortTimeOuts;
    table.pfnXcvOpenPort = xcvOpenPort;
    table.pfnXcvDataPort = xcvDataPort;
    table.pfnXcvClosePort = xcvClosePort;
    table.pfnShutdown = shutdownMonitor;
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExA(&version);
    bool windows2000 = version.dwPlatformId == VER_PLATFORM_WIN32_NT &&
                       version.dwMajorVersion == 5 && version.dwMinorVersion == 0;
    // Windows 2000's table ends before the bidirectional entry.
    table.cbSize = static_cast<DWORD>(windows2000 ? offsetof(MONITOR2, pfnSendRecvBidiDataFromPort)
                                                  : sizeof table);
    if (monitorHandle) *monitorHandle = &m;
    return &table;
}
