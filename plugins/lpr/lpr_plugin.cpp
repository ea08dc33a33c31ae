// The LPR plug-in: its description, its transceive commands and its port contexts.
#include <cstring>
#include <memory>
#include <new>

#include "plugins/frame/monitor_registry.h"
#include "plugins/lpr/lpr_config.h"
#include "plugins/lpr/lpr_pipeline.h"
#include "portkit/mon_intf.h"

namespace {

constexpr size_t kMaxPortNameChars = 94;

// A UTF-16 name with its terminator within `size` bytes; false otherwise.
std::string recordText(const WCHAR* text, size_t chars) {
    size_t n = 0;
    while (n < chars && text[n]) ++n;
    return winplat::fromWide(std::u16string(text, n));
}

DWORD addPort(PBYTE input, DWORD cbInput, PBYTE, DWORD, PDWORD, AddPortCallback add) {
    if (!input || cbInput < sizeof(LprConfigRecord)) return ERROR_INVALID_PARAMETER;
    LprConfigRecord record;
    std::memcpy(&record, input, sizeof record);
    std::string name = recordText(record.portName, kMaxPortNameChars);
    if (name.empty()) return ERROR_INVALID_NAME;
    auto* context = new (std::nothrow)
        LprPortContext(frame::monitorInit(), name, "", "", record.transferMode, record.banner);
    if (!context) return ERROR_NOT_ENOUGH_MEMORY;
    context->fromRecord(record);
    if (!add) {
        delete context;
        return ERROR_GEN_FAILURE;
    }
    // The monitor takes the port first: a port it refuses leaves nothing in the registry.
    SetLastError(ERROR_SUCCESS);
    if (!add(name.c_str(), &frame::pluginInfo(), context)) {
        // A port of that name exists already (the monitor's check and addition are one step).
        DWORD refusal = GetLastError() == ERROR_DUP_NAME ? ERROR_DUP_NAME : ERROR_NOT_ENOUGH_MEMORY;
        delete context;
        return refusal;
    }
    // A port whose values could not be written would vanish at the next start: say so.
    return context->writeNewPort() ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

DWORD getConfigPort(PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput, PDWORD needed,
                    AddPortCallback) {
    std::string name, server, queue;
    if (!needed || !frame::portNameFromInput(input, cbInput, name)) return ERROR_INVALID_PARAMETER;
    *needed = sizeof(LprConfigRecord);
    if (!output || cbOutput < sizeof(LprConfigRecord)) return ERROR_INSUFFICIENT_BUFFER;
    if (!splitPortName(name, server, queue)) return ERROR_INVALID_NAME;
    LprPortContext context(frame::monitorInit(), name, queue, server, 0, 0);
    context.readSettings();
    LprConfigRecord record;
    context.toRecord(record);
    std::memcpy(output, &record, sizeof record);
    return ERROR_SUCCESS;
}

DWORD setConfigPort(PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput, PDWORD needed,
                    AddPortCallback) {
    if (!input || cbInput < sizeof(LprConfigRecord) || !needed) return ERROR_INVALID_PARAMETER;
    *needed = sizeof(DWORD);
    if (!output || cbOutput < sizeof(DWORD)) return ERROR_INSUFFICIENT_BUFFER;
    DWORD result = 0;
    std::memcpy(output, &result, sizeof result);
    LprConfigRecord record;
    std::memcpy(&record, input, sizeof record);
    std::string name = recordText(record.portName, kMaxPortNameChars), server, queue;
    if (!splitPortName(name, server, queue)) return ERROR_INVALID_NAME;
    LprPortContext context(frame::monitorInit(), name, queue, server, 0, 0);
    context.fromRecord(record);
    if (!context.writeSettings()) return ERROR_CANTWRITE;
    result = 1;
    std::memcpy(output, &result, sizeof result);
    return ERROR_SUCCESS;
}

const XcvCommandEntry kCommands[] = {
    {u"LPR:AddPort", addPort},
    {u"LPR:GetConfigPort", getConfigPort},
    {u"LPR:SetConfigPort", setConfigPort},
    {nullptr, nullptr},
};

std::string hostOfPort(const std::string& name) {
    return name.substr(0, name.find('@'));
}

PortContext* createPort(PMONITORINIT init, HANDLE key, LPCSTR name) {
    if (!name) return nullptr;
    // Read through the key the monitor hands over, before the settings below "Ports".
    MonitorKey portKey = MonitorKey::borrowed(init, key);
    std::string server = portKey.getString("Server Name", 2050),
                queue = portKey.getString("Printer Name", 2050);
    DWORD mode = 0, banner = 0;
    portKey.getDword("TransferMode", mode);
    portKey.getDword("Banner", banner);
    auto* context = new (std::nothrow) LprPortContext(init, name, queue, server, mode, banner);
    if (context) context->readSettings();
    return context;
}

BOOL deletePort(PMONITORINIT init, DWORD, PortHandleRecord* record) {
    auto* context = static_cast<LprPortContext*>(record->context);
    if (context->transfers.load() > 0) return FALSE;
    return frame::removePortKey(init, context->portName(), {"Timeouts"});
}

}  // namespace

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
};
