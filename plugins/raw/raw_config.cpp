// The RAW plug-in: its description, its port settings and transceive commands, and its ports.
#include <memory>
#include <new>
#include <string>

#include "plugins/frame/monitor_registry.h"
#include "plugins/raw/raw_port.h"
#include "win/windows.h"

namespace {

// A port created from a key without "DataTimeout" waits longer than a new one.
constexpr DWORD kCreatedDataTimeout = 30;
// kDefaultDataTimeout applies to ports made through makeSettings and to the field table;
// createPort passes kCreatedDataTimeout instead.
constexpr DWORD kDefaultDataTimeout = 10, kDefaultRetryInterval = 5, kDefaultRetryCount = 5;
constexpr size_t kPortUIChars = 7;
// Counted in bytes of the stored value, unlike kPortUIChars, which counts the characters a setting
// may hold.
constexpr DWORD kPortUIReadBytes = 20;

using frame::FieldKind;
using Field = frame::SettingField<RawContext>;

// The RAW port's settings, all in the port's key (and its "ErrorEnv").
const Field kFields[] = {
    {.spec = {.kind = FieldKind::kWide,
              .valueName = "PortUI",
              PORT_RECORD_FIELD(RawConfigRecord, portUI),
              .defaultText = "9100",
              .maxChars = kPortUIChars,
              .readBytes = kPortUIReadBytes},
     .text = &RawContext::portUI},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "PortNr",
              PORT_RECORD_FIELD(RawConfigRecord, portNr),
              .defaultNumber = kRawDefaultPort,
              .min = 1,
              .max = frame::kMaxTcpPort},
     .number = &RawContext::portNr},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "RetryInfinity",
              PORT_RECORD_FIELD(RawConfigRecord, retryInfinity),
              .defaultNumber = frame::kRetryForever,
              .min = frame::kRetryAsks,
              .max = frame::kRetryForever,
              .flags = frame::kResetBeforeRead},
     .number = &RawContext::retryInfinity},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "DataTimeout",
              PORT_RECORD_FIELD(RawConfigRecord, dataTimeout),
              .defaultNumber = kDefaultDataTimeout},
     .number = &RawContext::dataTimeout},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "RetryInterval",
              PORT_RECORD_FIELD(RawConfigRecord, retryInterval),
              .defaultNumber = kDefaultRetryInterval},
     .number = &RawContext::retryInterval},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "RetryCount",
              PORT_RECORD_FIELD(RawConfigRecord, retryCount),
              .defaultNumber = kDefaultRetryCount},
     .number = &RawContext::retryCount},
    {.spec = {.kind = FieldKind::kMail,
              .valueName = nullptr,
              PORT_RECORD_FIELD(RawConfigRecord, mail)},
     .mail = &RawContext::mail},
};

// Builds a settings object that owns a temporary RawContext for the named port. The context starts
// from the default port number and timeout, and goes away with the returned object.
std::unique_ptr<frame::PortSettings> makeSettings(PMONITORINIT init, const std::string& name) {
    return std::make_unique<frame::ContextSettings<RawContext>>(
        std::make_unique<RawContext>(init, name, kRawDefaultPort, kDefaultDataTimeout));
}

// Stores the host separately from the port name, so a port named "printer_1" gets "Server Name" =
// "printer". False means that the value was not written.
bool writeNameValues(const MonitorKey& port, const std::string& name) {
    return port.setString("Server Name", raw::serverOf(name));
}

// Tells the shared add, get and set commands how a RawConfigRecord is laid out: its size, where
// the port name lies, and which two functions supply the RAW part. A change to the record changes
// these values with it, since they come from sizeof and offsetof.
const frame::PortCommandSet kPortCommands = {
    .recordSize = sizeof(RawConfigRecord),
    .nameOffset = offsetof(RawConfigRecord, portName),
    .nameSize = sizeof(RawConfigRecord::portName),
    .makeSettings = makeSettings,
    .writeNameValues = writeNameValues,
};

}  // namespace

// Cuts at the last underscore, so a host may contain underscores itself: "front_desk_2" gives
// "front_desk". Without an underscore rfind returns npos, and substr then yields the whole name.
std::string raw::serverOf(const std::string& portName) {
    return portName.substr(0, portName.rfind('_'));
}

// The base class is built with the port name first; the settings follow in the body, because
// binding the fields needs a constructed object.
RawContext::RawContext(PMONITORINIT init, std::string name, DWORD portNr, DWORD dataTimeout)
    : PortContext(std::move(name)), init(init) {
    frame::setDefaults(settingFields());
    // Assigned after setDefaults so that the caller's values win: a port made by createPort
    // without a stored timeout keeps 30 here, not the table's 10.
    this->portNr = portNr;
    this->dataTimeout = dataTimeout;
}

std::string RawContext::server() const {
    return raw::serverOf(portName());
}

// Ties the shared field table to this object, so defaults and reading work from one list of
// settings. The result refers to this context and must not outlive it.
frame::BoundFields RawContext::settingFields() {
    return frame::bindFields(kFields, *this);
}

// Runs when the port is created and again at the start of each document, which is how changed
// settings reach an existing port.
void RawContext::readSettings() {
    frame::readSettings(init, portName(), settingFields());
}

namespace {

// The entry with two null pointers ends the table and must stay last.
const XcvCommandEntry kCommands[] = {
    {u"RAW:AddPort", frame::addPortCommand},
    {u"RAW:GetConfigPort", frame::getConfigPortCommand},
    {u"RAW:SetConfigPort", frame::setConfigPortCommand},
    {nullptr, nullptr},
};

std::string hostOfPort(const std::string& name) {
    return raw::serverOf(name);
}

PortContext* createPort(PMONITORINIT init, HANDLE key, LPCSTR name) {
    if (!name) return nullptr;
    // The key belongs to the caller; this wrapper only borrows it for the two reads below.
    MonitorKey portKey = MonitorKey::borrowed(init, key);
    // Both variables hold their fallback before the reads, so a key without these values still
    // gives a usable port.
    DWORD portNr = kRawDefaultPort, dataTimeout = kCreatedDataTimeout;
    portKey.getDword("PortNr", portNr);
    portKey.getDword("DataTimeout", dataTimeout);
    // The nothrow form makes a failed allocation come back as null, which is returned to the
    // caller as the failure.
    auto* context = new (std::nothrow) RawContext(init, name, portNr, dataTimeout);
    if (context) context->readSettings();
    return context;
}

BOOL deletePort(PMONITORINIT init, DWORD, PortHandleRecord* record) {
    auto& port = *static_cast<RawContext*>(record->context);
    // A running transfer still uses the context and its settings, so deletion is refused until the
    // count is back at zero.
    if (port.transfers.load() > 0) return FALSE;
    return frame::removePortKey(init, port.portName());
}

}  // namespace

// A const object at namespace scope has internal linkage by default; extern makes this table
// visible to other translation units. The null page entries mean that RAW supplies no property
// page of its own.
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
    .portCommands = &kPortCommands,
};
