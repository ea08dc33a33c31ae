// The LPR plug-in: its description, its transceive commands and its port contexts.
#include <new>

#include "plugins/frame/monitor_registry.h"
#include "plugins/lpr/lpr_config.h"
#include "plugins/lpr/lpr_pipeline.h"
#include "portkit/mon_intf.h"

namespace {

// Fits LPR into the plug-in protocol: kPluginProtocol collects the transceive commands, the
// functions that create and delete a port, and the job operations from the lpr namespace.
// createPort builds the context from the port's registry key; the job operations later find it
// through the record's context pointer.
const XcvCommandEntry kCommands[] = {
    {u"LPR:AddPort", frame::addPortCommand},
    {u"LPR:GetConfigPort", frame::getConfigPortCommand},
    {u"LPR:SetConfigPort", frame::setConfigPortCommand},
    {nullptr, nullptr},
};

// "server@queue" gives "server"; a name without '@' comes back whole, since find then returns
// npos.
std::string hostOfPort(const std::string& name) {
    return name.substr(0, name.find('@'));
}

PortContext* createPort(PMONITORINIT init, HANDLE key, LPCSTR name) {
    if (!name) return nullptr;
    // Read through the key the monitor hands over, before the settings below "Ports".
    MonitorKey portKey = MonitorKey::borrowed(init, key);
    std::string server = portKey.getString("Server Name", 2050),
                queue = portKey.getString("Printer Name", 2050);
    DWORD mode = kLprStreaming, banner = kLprNoBanner;
    portKey.getDword("TransferMode", mode);
    portKey.getDword("Banner", banner);
    auto* context = new (std::nothrow) LprPortContext(init, name, queue, server, mode, banner);
    if (context) context->readSettings();
    return context;
}

BOOL deletePort(PMONITORINIT init, DWORD, PortHandleRecord* record) {
    auto* context = static_cast<LprPortContext*>(record->context);
    // A port with transfers under way is refused, so its settings are not removed while a job uses
    // them.
    if (context->transfers.load() > 0) return FALSE;
    return frame::removePortKey(init, context->portName(), {"Timeouts"});
}

}  // namespace

// The extern is needed: a const at namespace scope has internal linkage otherwise, and other
// source files could not link to it.
extern const PluginProtocol kPluginProtocol = {
    .id = kProtocolLpr,
    .name = "LPR",
    .description = u"Tarel LPR Plugin",
    .spoolFilePattern = "*.LPR",
    .resourceTag = "CLpr",
    .commands = kCommands,
    .hostOfPort = hostOfPort,
    .createPort = createPort,
    .openPort = lpr::openPort,
    .startDocPort = lpr::startDocPort,
    .writePort = lpr::writePort,
    .endDocPort = lpr::endDocPort,
    .closePort = lpr::closePort,
    .deletePort = deletePort,
    .createPortPage = nullptr,
    .destroyPortPage = nullptr,
    .configurePortUI = nullptr,
    .portCommands = &kLprPortCommands,
};
