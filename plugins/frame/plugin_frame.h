// The frame every protocol plug-in is built on: the exports, the operation table, the port
// context base and the operations all plug-ins share. A plug-in describes itself with one
// PluginProtocol record (kPluginProtocol) and supplies its protocol operations there.
#pragma once

#include <atomic>
#include <initializer_list>
#include <string>

#include "plugins/frame/plugin_interface.h"
#include "win/windows.h"

// A plug-in's object for one port. The frame knows which contexts are alive, so an operation
// given a stale or foreign pointer answers 0 instead of touching it.
class PortContext {
public:
    explicit PortContext(std::string portName);
    virtual ~PortContext();
    PortContext(const PortContext&) = delete;
    PortContext& operator=(const PortContext&) = delete;

    const std::string& portName() const { return portName_; }
    // Transfers in progress (a port with one is busy).
    std::atomic<int> transfers{0};
    DWORD reservedValue = 0;

    static bool isLive(const PortContext* context);

private:
    std::string portName_;
};

namespace frame {
struct PortCommandSet;
}

struct PluginProtocol {
    ProtocolId id;
    const char* name;              // "LPR"
    const char16_t* description;   // "Tarel LPR Plugin"
    const char* spoolFilePattern;  // "*.LPR": leftovers deleted at start
    const char* resourceTag;       // "CLpr"
    const XcvCommandEntry* commands;
    // The host part of a port name ("host@queue" -> "host"), for ResolvePortAddress.
    std::string (*hostOfPort)(const std::string& portName);
    // Protocol operations; an empty one answers 0.
    PortContext* (*createPort)(PMONITORINIT init, HANDLE portKey, LPCSTR portName);
    BOOL (*openPort)(LPCSTR portName, PortHandleRecord* record);
    BOOL (*startDocPort)(PortHandleRecord* record, LPCSTR printerName, LPBYTE docInfo);
    BOOL (*writePort)(PortHandleRecord* record, LPBYTE data, DWORD size, LPDWORD written);
    BOOL (*endDocPort)(PortHandleRecord* record);
    BOOL (*closePort)(PortHandleRecord* record);
    BOOL (*deletePort)(PMONITORINIT init, DWORD reserved, PortHandleRecord* record);
    BOOL (*createPortPage)(PortPageRecord* page, HANDLE xcv);
    void (*destroyPortPage)(PortPageRecord* page);
    BOOL (*configurePortUI)(LPCSTR portName, HWND parent, HANDLE xcv);
    // Called when the monitor lets the plug-in go (Terminate); may be empty.
    void (*terminate)() = nullptr;
    // What the frame's AddPort, GetConfigPort and SetConfigPort handlers work with.
    const frame::PortCommandSet* portCommands = nullptr;
};

// Defined by each plug-in.
extern const PluginProtocol kPluginProtocol;

namespace frame {

// What InitializeEx was given: the spooler's record (null in the UI host) and the hook.
PMONITORINIT monitorInit();
CNsapi* accountingHook();
HMODULE resourceModule();
// A text of the plug-in's language library (empty when it has none of that number).
std::string resourceText(UINT id);
HMODULE pluginModule();
// The plug-in's record.
const PluginInfo& pluginInfo();
// OpenPort's part for a plug-in with its own connection object: makes it on first use with
// `make` and starts the socket library for it.
template <typename Connection, typename Make>
BOOL openConnection(Connection*& connection, Make make) {
    if (!connection) connection = make();
    if (!connection) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (!connection->start()) {
        SetLastError(ERROR_UNEXP_NET_ERR);
        return FALSE;
    }
    return TRUE;
}
// A port name given to a transceive command: UTF-16, terminated within `size` bytes.
bool portNameFromInput(PBYTE input, DWORD size, std::string& name);
// Removes the port's key under "Ports" with its "ErrorEnv" and the other `subKeys`, and tells
// the status monitor; TRUE when the port's key was there and went.
BOOL removePortKey(PMONITORINIT init, const std::string& portName,
                   std::initializer_list<const char*> subKeys = {});
// Tells the status monitor, when one is installed, that the port is gone.
void reportDeletedPort(const std::string& portName);
// "<InstallFolder>\<Viewer>" from the monitor's settings: the status monitor the plug-ins talk
// to; empty when either is not set (or there are no settings, as in the UI host).
std::string viewerPath(PMONITORINIT init);
}  // namespace frame
