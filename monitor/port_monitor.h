// portmux's state: the monitor object, its port entries, plug-in entries and transceive contexts.
#pragma once

#include <string>

#include "plugins/frame/plugin_interface.h"
#include "portkit/nsapi.h"
#include "win/windows.h"

// One accepted plug-in; deleting it unloads the module.
struct PluginEntry {
    HMODULE module = nullptr;
    PluginInfoEx* info = nullptr;
    PortPageRecord page{};
    PluginFunctionTable table{};
    PluginEntry* next = nullptr;
    ~PluginEntry();
};

// One configured port. The plug-ins get the address of `record`; the spooler's port handle is the
// entry itself.
class PortEntry {
public:
    // Fails (with the last error) for a null name; see create().
    static PortEntry* create(LPCSTR name, ProtocolId protocol);
    virtual ~PortEntry();
    PortHandleRecord record{};
    // Between the spooler's OpenPort (counted as soon as it begins) and ClosePort.
    int openCount = 0;
    // A DeletePort is under way: the entry takes no new OpenPort and no second DeletePort, and
    // is freed by that DeletePort alone.
    bool removing = false;

private:
    PortEntry() = default;
};

struct XcvContext {
    std::string object;  // the port or monitor name the handle was opened for
    ACCESS_MASK granted = 0;
    XcvContext* next = nullptr;
    XcvContext* previous = nullptr;
};

struct PortMonitor {
    HMODULE module = nullptr;
    HMODULE resources = nullptr;
    CRITICAL_SECTION lock;
    PortEntry* ports = nullptr;
    int pluginCount = 0;
    PluginEntry* plugins = nullptr;
    CNsapi* hook = nullptr;
    PMONITORINIT init = nullptr;
    XcvContext* xcvs = nullptr;
};

namespace portmux {

PortMonitor& monitor();
// Finds a port by name without regard to case; call with the lock held.
PortEntry* findPort(const std::string& name);
PluginEntry* pluginFor(ProtocolId protocol);
// The port-control commands; ERROR_INVALID_PARAMETER when `command` is not one of them.
bool isMonitorCommand(LPCWSTR command);
DWORD runMonitorCommand(LPCWSTR command, PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput,
                        PDWORD cbNeeded, XcvContext* context);
// Removes a port as "DeletePort" does: ERROR_BUSY while it is in use, else success.
DWORD removePort(const std::string& name);
// Converts a UTF-16 name with terminator from a transceive input bounded by its size; false for an
// absent, empty, unterminated or over-long name.
bool portNameFromInput(PBYTE input, DWORD cbInput, std::string& name);

}  // namespace portmux
