// The RAW plug-in: its description, its port settings and transceive commands, and its ports.
#include <cstring>
#include <new>
#include <string>

#include "plugins/frame/mail_store.h"
#include "plugins/frame/monitor_registry.h"
#include "plugins/raw/raw_port.h"
#include "win/windows.h"

RawContext::RawContext(PMONITORINIT init, std::string name, DWORD portNr, DWORD dataTimeout)
    : PortContext(std::move(name)),
      init(init),
      portNr(portNr),
      dataTimeout(dataTimeout),
      mail(frame::defaultMailSettings()) {}

std::string RawContext::server() const {
    return portName().substr(0, portName().rfind('_'));
}

void RawContext::readSettings() {
    MonitorKey port = MonitorKey(init).open("Ports\\" + portName());
    if (!port.valid()) return;
    std::string ui = port.getString("PortUI", 20);
    if (!ui.empty()) portUI = ui;
    port.getDword("PortNr", portNr);
    retryInfinity = 1;
    port.getDword("RetryInfinity", retryInfinity);
    port.getDword("DataTimeout", dataTimeout);
    port.getDword("RetryInterval", retryInterval);
    port.getDword("RetryCount", retryCount);
    mail = frame::readMailSettings(port);
}

bool RawContext::writeSettings() const {
    MonitorKey port = MonitorKey(init).create("Ports\\" + portName());
    bool ok = port.valid();
    ok = port.setString("PortUI", portUI) && ok;
    ok = port.setDword("PortNr", portNr) && ok;
    ok = port.setDword("RetryInfinity", retryInfinity) && ok;
    ok = port.setDword("DataTimeout", dataTimeout) && ok;
    ok = port.setDword("RetryInterval", retryInterval) && ok;
    ok = port.setDword("RetryCount", retryCount) && ok;
    return frame::writeMailSettings(port, mail) && ok;
}

void RawContext::fromRecord(const RawConfigRecord& r) {
    size_t n = 0;
    while (n < 9 && r.portUI[n]) ++n;
    portUI = winplat::fromWide(std::u16string(r.portUI, n)).substr(0, 7);
    portNr = r.portNr;
    dataTimeout = r.dataTimeout;
    retryInterval = r.retryInterval;
    retryCount = r.retryCount;
    mail = r.mail;
    frame::terminateMailTexts(mail);
    retryInfinity = r.retryInfinity;
}

void RawContext::toRecord(RawConfigRecord& r) const {
    std::memset(&r, 0, sizeof r);
    std::u16string name = winplat::toWide(portName()), ui = winplat::toWide(portUI);
    std::memcpy(r.portName, name.data(), std::min<size_t>(name.size(), 1024) * 2);
    std::memcpy(r.portUI, ui.data(), std::min<size_t>(ui.size(), 8) * 2);
    r.portNr = portNr;
    r.dataTimeout = dataTimeout;
    r.retryInterval = retryInterval;
    r.retryCount = retryCount;
    r.mail = mail;
    r.retryInfinity = retryInfinity;
}

namespace {

std::string recordName(const RawConfigRecord& record) {
    size_t n = 0;
    while (n < 1024 && record.portName[n]) ++n;
    return winplat::fromWide(std::u16string(record.portName, n));
}

DWORD addPort(PBYTE input, DWORD cbInput, PBYTE, DWORD, PDWORD, AddPortCallback add) {
    if (!input || cbInput < sizeof(RawConfigRecord)) return ERROR_INVALID_PARAMETER;
    RawConfigRecord record;
    std::memcpy(&record, input, sizeof record);
    std::string name = recordName(record);
    if (name.empty()) return ERROR_INVALID_NAME;
    auto* context = new (std::nothrow)
        RawContext(frame::monitorInit(), name, record.portNr, record.dataTimeout);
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
    MonitorKey port = MonitorKey(frame::monitorInit()).create("Ports\\" + name);
    bool ok =
        port.setString("Server Name", context->server()) && port.setDword("Protocol", kProtocolRaw);
    // A port without its values would vanish at the next start: say so.
    return context->writeSettings() && ok ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

DWORD getConfigPort(PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput, PDWORD needed,
                    AddPortCallback) {
    std::string name;
    if (!needed || !frame::portNameFromInput(input, cbInput, name)) return ERROR_INVALID_PARAMETER;
    *needed = sizeof(RawConfigRecord);
    if (!output || cbOutput < sizeof(RawConfigRecord)) return ERROR_INSUFFICIENT_BUFFER;
    RawContext context(frame::monitorInit(), name, kRawDefaultPort, 10);
    context.readSettings();
    RawConfigRecord record;
    context.toRecord(record);
    std::memcpy(output, &record, sizeof record);
    return ERROR_SUCCESS;
}

DWORD setConfigPort(PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput, PDWORD needed,
                    AddPortCallback) {
    if (!input || cbInput < sizeof(RawConfigRecord) || !needed) return ERROR_INVALID_PARAMETER;
    *needed = sizeof(DWORD);
    if (!output || cbOutput < sizeof(DWORD)) return ERROR_INSUFFICIENT_BUFFER;
    DWORD result = 0;
    std::memcpy(output, &result, sizeof result);
    RawConfigRecord record;
    std::memcpy(&record, input, sizeof record);
    RawContext context(frame::monitorInit(), recordName(record), kRawDefaultPort, 10);
    context.fromRecord(record);
    if (!context.writeSettings()) return ERROR_CANTWRITE;
    result = 1;
    std::memcpy(output, &result, sizeof result);
    return ERROR_SUCCESS;
}

const XcvCommandEntry kCommands[] = {
    {u"RAW:AddPort", addPort},
    {u"RAW:GetConfigPort", getConfigPort},
    {u"RAW:SetConfigPort", setConfigPort},
    {nullptr, nullptr},
};

std::string hostOfPort(const std::string& name) {
    return name.substr(0, name.rfind('_'));
}

PortContext* createPort(PMONITORINIT init, HANDLE key, LPCSTR name) {
    if (!name) return nullptr;
    MonitorKey portKey = MonitorKey::borrowed(init, key);
    DWORD portNr = kRawDefaultPort, dataTimeout = 30;
    portKey.getDword("PortNr", portNr);
    portKey.getDword("DataTimeout", dataTimeout);
    auto* context = new (std::nothrow) RawContext(init, name, portNr, dataTimeout);
    if (context) context->readSettings();
    return context;
}

BOOL deletePort(PMONITORINIT init, DWORD, PortHandleRecord* record) {
    auto& port = *static_cast<RawContext*>(record->context);
    if (port.transfers.load() > 0) return FALSE;
    return frame::removePortKey(init, port.portName());
}

}  // namespace

extern const PluginProtocol kPluginProtocol = {
    .id = kProtocolRaw,
    .name = "RAW",
    .description = u"Tarel RAW Plugin",
    .spoolFilePattern = "*.RAW",
    .resourceTag = "CRaw",
    .commands = kCommands,
    .hostOfPort = hostOfPort,
    .createPort = createPort,
    .openPort = raw::openPort,
    .startDocPort = raw::startDocPort,
    .writePort = raw::writePort,
    .endDocPort = raw::endDocPort,
    .closePort = raw::closePort,
    .deletePort = deletePort,
    .createPortPage = nullptr,
    .destroyPortPage = nullptr,
    .configurePortUI = nullptr,
};
