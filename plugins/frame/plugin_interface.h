// The contract between the monitor (and the UI host) and the protocol plug-ins: description
// records, the port handle record, and the 30-entry table of plug-in operations.
#pragma once

#include "spooler/winsplp.h"
#include "win/types.h"

class CNsapi;
class PortContext;
struct PluginEntry;
class PortEntry;

using ProtocolId = DWORD;
constexpr ProtocolId kProtocolLpr = 1;
constexpr ProtocolId kProtocolIpp = 2;
constexpr ProtocolId kProtocolRaw = 3;

// Bit 31 of PluginInfoEx::flags: the plug-in speaks this interface.
constexpr DWORD kPluginInterfaceFlag = 0x80000000u;

struct PluginInfo {
    ProtocolId protocolId;
    LPCSTR protocolName;
};

// Registers a port a transceive handler has created; the monitor then owns its context.
typedef BOOL (*AddPortCallback)(LPCSTR portName, const PluginInfo* info, PortContext* context);

typedef DWORD (*XcvCommandHandler)(PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput,
                                   PDWORD cbNeeded, AddPortCallback addPort);
struct XcvCommandEntry {
    LPCWSTR name;
    XcvCommandHandler handler;
};

struct PluginInfoEx {
    ProtocolId protocolId;
    LPCSTR protocolName;
    DWORD flags;
    LPCSTR identity;                  // set by the monitor that accepts the plug-in
    const XcvCommandEntry* commands;  // ended by a row of two nulls
};

// How the monitor names a port to its plug-in. The field order is a layout contract.
struct PortHandleRecord {
    LPSTR portName;
    ProtocolId protocolId;
    CHAR printerName[128];
    DWORD printerId;  // local atom of the printer name, 0 when none
    DWORD jobId;
    PortEntry* portIdentity;  // what the accounting hook knows the port by
    PortContext* context;
    DWORD reserved;
    PluginEntry* plugin;
    PortEntry* next;
    LONG lockCount;
};

struct PortPageRecord {
    HMODULE resourceModule;
    DWORD templateId;
    void* dialogProc;
    void* creationParam;
    void* okHandler;
    void* cancelHandler;
};

struct PluginFunctionTable {
    BOOL (*Initialize)(PMONITORINIT init);
    BOOL (*Terminate)();
    PortContext* (*CreatePort)(PMONITORINIT init, HANDLE portKey, LPCSTR portName);
    void (*DestroyPort)(PortContext* context);
    DWORD (*EnumPortsSize)(PortContext* context, DWORD level);
    BOOL (*EnumPortsFill)(PortContext* context, DWORD level, LPBYTE* cursor, LPBYTE* stringCursor);
    BOOL (*OpenPort)(LPCSTR portName, PortHandleRecord* record);
    BOOL (*StartDocPort)(PortHandleRecord* record, LPCSTR printerName, LPBYTE docInfo);
    BOOL (*WritePort)(PortHandleRecord* record, LPBYTE data, DWORD size, LPDWORD written);
    BOOL (*EndDocPort)(PortHandleRecord* record);
    BOOL (*ClosePort)(PortHandleRecord* record);
    BOOL (*IsPortBusy)(PortHandleRecord* record);
    BOOL (*CreatePortPage)(PortPageRecord* page, HANDLE xcv);
    void (*DestroyPortPage)(PortPageRecord* page);
    DWORD (*GetPortValue)(PortHandleRecord* record);
    BOOL (*ConfigurePortUI)(LPCSTR portName, HWND parent, HANDLE xcv);
    BOOL (*DeletePort)(PMONITORINIT init, DWORD reserved, PortHandleRecord* record);
    BOOL (*IsXcvCommand)(LPCWSTR command);
    DWORD(*XcvData)
    (LPCWSTR command, PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput, PDWORD cbNeeded,
     AddPortCallback addPort);
    BOOL (*InitializeEx)(PMONITORINIT init, CNsapi* hook);
    LPCSTR (*GetPortName)(PortContext* context);
    BOOL (*ResolvePortAddress)(LPCSTR portName, LPSTR buffer, DWORD size);
    void* reserved[8];
};
static_assert(sizeof(PluginFunctionTable) == 30 * sizeof(void*));

typedef const PluginInfo* (*PFN_CmGetPluginInfo)();
typedef PluginInfoEx* (*PFN_CmGetPluginInfoEx)();
typedef BOOL (*PFN_InitializeLocalFuncEx)(PluginFunctionTable* table);

// The monitor's name, shown as the monitor of every port.
constexpr const char* kMonitorName = "Tarel Portwise 2.0";
constexpr const char16_t* kMonitorNameW = u"Tarel Portwise 2.0";
