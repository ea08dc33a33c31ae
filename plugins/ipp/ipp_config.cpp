// The IPP plug-in's ports: their settings in the registry, the transceive commands, and the
// port operations that are about configuration (create, delete, the printer's address).
#include <cctype>
#include <memory>
#include <new>
#include <string>

#include "plugins/frame/monitor_registry.h"
#include "plugins/frame/port_commands.h"
#include "plugins/ipp/ipp_exchange.h"
#include "plugins/ipp/ipp_job.h"
#include "plugins/ipp/ipp_port.h"
#include "plugins/ipp/ipp_watcher.h"
#include "win/windows.h"

namespace ipp {

namespace {

// The credentials' values, which kept credentials also write.
constexpr const char* kUserName = "IppUserName";
constexpr const char* kPassword = "IppPasswd";
constexpr const char* kProxyUserName = "ProxyUserName";
constexpr const char* kProxyPassword = "ProxyPasswd";
// A non-zero value makes the unattended answer to the give-up questions No, so a silent or busy
// printer is tried again. As the default it also applies where the registry has no
// UnattendedRetry.
constexpr DWORD kUnattendedKeepsTrying = 1;

using frame::FieldKind;
using frame::FieldPlace;
using Field = frame::SettingField<Settings>;

// The IPP port's settings. The job-watch values are the monitor's, written back by every add
// or change of an IPP port; what to do with a question nobody answers is read, never written.
const Field kFields[] = {
    {.spec = {.kind = FieldKind::kWide,
              .valueName = kUserName,
              PORT_RECORD_FIELD(IppConfigRecord, userName)},
     .text = &Settings::userName},
    {.spec = {.kind = FieldKind::kSecret,
              .valueName = kPassword,
              PORT_RECORD_FIELD(IppConfigRecord, password)},
     .text = &Settings::password},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "Proxy",
              PORT_RECORD_FIELD(IppConfigRecord, proxy),
              .defaultNumber = kIppDirect,
              .min = kIppDirect,
              .max = kIppViaProxy},
     .number = &Settings::proxy},
    {.spec = {.kind = FieldKind::kWide,
              .valueName = "ProxyServer",
              PORT_RECORD_FIELD(IppConfigRecord, proxyServer)},
     .text = &Settings::proxyServer},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "ProxyPortNo",
              PORT_RECORD_FIELD(IppConfigRecord, proxyPortNo),
              .defaultNumber = kIppDefaultProxyPort,
              .max = frame::kMaxTcpPort},
     .number = &Settings::proxyPortNo},
    {.spec = {.kind = FieldKind::kWide,
              .valueName = kProxyUserName,
              PORT_RECORD_FIELD(IppConfigRecord, proxyUserName)},
     .text = &Settings::proxyUserName},
    {.spec = {.kind = FieldKind::kSecret,
              .valueName = kProxyPassword,
              PORT_RECORD_FIELD(IppConfigRecord, proxyPassword)},
     .text = &Settings::proxyPassword},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "TransferEncording",
              PORT_RECORD_FIELD(IppConfigRecord, transferEncoding),
              .defaultNumber = kIppSpooled,
              .min = kIppSpooled,
              .max = kIppStreamed},
     .number = &Settings::transferEncoding},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "SecondMethod",
              PORT_RECORD_FIELD(IppConfigRecord, secondMethod),
              .defaultNumber = kIppNoSecondPrinter},
     .number = &Settings::secondMethod},
    {.spec = {.kind = FieldKind::kAnsi,
              .valueName = "SecondPrinter",
              PORT_RECORD_FIELD(IppConfigRecord, secondPrinter)},
     .text = &Settings::secondPrinter},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "ValidJobsWatch",
              .place = FieldPlace::kMonitorRoot,
              PORT_RECORD_FIELD(IppConfigRecord, validJobsWatch),
              .defaultNumber = kIppWatchJobs,
              .min = kIppNoJobWatch,
              .max = kIppWatchJobs},
     .number = &Settings::validJobsWatch},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "JobsInterval",
              .place = FieldPlace::kMonitorRoot,
              PORT_RECORD_FIELD(IppConfigRecord, jobsInterval),
              .defaultNumber = kIppDefaultJobsInterval},
     .number = &Settings::jobsInterval},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "UnattendedRetry",
              .place = FieldPlace::kMonitorRoot,
              .defaultNumber = kUnattendedKeepsTrying,
              .flags = frame::kReadOnly},
     .number = &Settings::unattendedRetry},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "SendTimeout",
              .place = FieldPlace::kMonitorRoot,
              .defaultNumber = kIppDefaultSendTimeout,
              .flags = frame::kReadOnly},
     .number = &Settings::sendTimeout},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "AnswerTimeout",
              .place = FieldPlace::kMonitorRoot,
              .defaultNumber = kIppDefaultAnswerTimeout,
              .flags = frame::kReadOnly},
     .number = &Settings::answerTimeout},
    {.spec = {.kind = FieldKind::kMail,
              .valueName = nullptr,
              PORT_RECORD_FIELD(IppConfigRecord, mail)},
     .mail = &Settings::mail},
};

// Pairs the one table with one Settings object. Defaults, registry reading and the port commands
// all get their fields here, so a row added to kFields reaches all three.
frame::BoundFields fieldsOf(Settings& settings) {
    return frame::bindFields(kFields, settings);
}

}  // namespace

// The defaults come from the table's rows, so a Settings that was never read from the registry
// already holds usable values, such as kIppDirect for the proxy.
Settings::Settings() {
    frame::setDefaults(fieldsOf(*this));
}

// Starts from the defaults set by the constructor. The URL is set by hand because it has no row in
// kFields: it names the port whose values are read.
Settings readSettings(PMONITORINIT init, const std::string& url) {
    Settings s;
    s.url = url;
    frame::readSettings(init, url, fieldsOf(s));
    return s;
}

// Writes just the four credential values under the port's own key and leaves its other settings
// alone. The value names are those in kFields, so the next readSettings finds what was kept here.
void keepCredentials(PMONITORINIT init, const std::string& url, const std::string& user,
                     const std::string& password, const std::string& proxyUser,
                     const std::string& proxyPassword) {
    std::string key = url;
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    MonitorKey port = MonitorKey(init).open("Ports", KEY_ALL_ACCESS).open(key, KEY_ALL_ACCESS);
    // Without an open key there is nowhere to keep the credentials; the caller is not told.
    if (!port.valid()) return;
    port.setString(kUserName, user);
    // Passwords go through writeSecret, matching their kSecret rows in the table; a plain
    // setString would store them in a form the reader does not expect.
    frame::writeSecret(port, kPassword, password);
    port.setString(kProxyUserName, proxyUser);
    frame::writeSecret(port, kProxyPassword, proxyPassword);
}

}  // namespace ipp

// The base class gets a copy of the URL because the body still needs it. The settings are only
// defaults here; createPort or toContext replaces them afterwards.
IppContext::IppContext(PMONITORINIT init, std::string url)
    : PortContext(url), init(init), settings() {
    settings.url = std::move(url);
}

IppContext::~IppContext() {
    // The order matters. The port is reported as going while its members are still whole. The
    // exchange goes next, because it holds references to this port and its job and its destructor
    // still ends a transfer. The job is released last.
    ipp::portDestroyed(*this);
    exchange.reset();
    job.release();
}

namespace {

using ipp::Settings;

// A port's settings for the commands; a context is made only for a port the monitor takes.
class IppSettings : public frame::PortSettings {
public:
    IppSettings(PMONITORINIT init, const std::string& url) : init_(init) { settings.url = url; }
    frame::BoundFields fields() override { return ipp::fieldsOf(settings); }
    // Makes the context from the settings held here and reads nothing from the registry, unlike
    // createPort. The whole Settings is copied, URL included, so the constructor's defaults do not
    // survive.
    PortContext* toContext() override {
        auto* context = new IppContext(init_, settings.url);
        context->settings = settings;
        return context;
    }
    Settings settings;

private:
    PMONITORINIT init_;
};

std::unique_ptr<frame::PortSettings> makeSettings(PMONITORINIT init, const std::string& url) {
    return std::make_unique<IppSettings>(init, url);
}

// Only a URL in its stored form names a port.
DWORD checkName(const std::string& url) {
    return ipp::isStoredUrl(url) ? ERROR_SUCCESS : ERROR_INVALID_NAME;
}

// The URL's parts, as AddPort keeps them beside the settings.
bool writeNameValues(const MonitorKey& port, const std::string& url) {
    ipp::UrlParts parts = ipp::splitUrl(url);
    // Each call stands before "&& ok", so a failure does not stop the later writes. If the host
    // cannot be written, the path and the port number still are, and the result is false.
    bool ok = port.setString("Schema Name", parts.scheme);
    ok = port.setString("Server Name", parts.host) && ok;
    ok = port.setString("Directory Name", parts.path) && ok;
    return port.setDword("PortNr", parts.port) && ok;
}

void added(PortContext& context) {
    // The cast holds because IppSettings::toContext makes the contexts of these commands, and it
    // makes an IppContext.
    ipp::portAdded(static_cast<IppContext&>(context));
}

// The monitor's job-watch interval was just written.
void changed(frame::PortSettings& settings) {
    ipp::settingsWritten(static_cast<IppSettings&>(settings).settings);
}

// What the shared add, get and set commands need to know about IPP. The offset and size locate the
// port's name inside IppConfigRecord, so a change to that record changes what callers of the
// commands must send.
const frame::PortCommandSet kPortCommands = {
    .recordSize = sizeof(IppConfigRecord),
    .nameOffset = offsetof(IppConfigRecord, portName),
    .nameSize = sizeof(IppConfigRecord::portName),
    .makeSettings = makeSettings,
    .checkName = checkName,
    .writeNameValues = writeNameValues,
    .added = added,
    .changed = changed,
};

// "IPP:CancelJob": the input is the port's name and the job (the spooler's job number, or the
// printer's job URI), each UTF-16 with its terminator; a job the watcher follows there is
// cancelled at the printer. ERROR_NOT_FOUND when no such job is watched.
DWORD cancelJob(PBYTE input, DWORD cbInput, PBYTE, DWORD, PDWORD, AddPortCallback) {
    std::string port, which;
    if (!frame::portNameFromInput(input, cbInput, port) || port.empty())
        return ERROR_INVALID_PARAMETER;
    DWORD used = 0;  // the port's name with its terminator
    while (used + 1 < cbInput && (input[used] | input[used + 1]) != 0) used += 2;
    used += 2;
    // The range test must come first: the subtraction is unsigned and would wrap. A four-byte name
    // without a terminator gives used = 6, which is refused here.
    if (used >= cbInput || !frame::portNameFromInput(input + used, cbInput - used, which) ||
        which.empty())
        return ERROR_INVALID_PARAMETER;
    // Both are needed for the call but go no further: the command answers with the error code
    // alone.
    std::string uri, reason;
    return ipp::cancelWatchedJob(port, which, uri, reason);
}

// The first three commands are the frame's and work through kPortCommands; the row of nulls ends
// the table.
const XcvCommandEntry kCommands[] = {
    {u"IPP:AddPort", frame::addPortCommand},
    {u"IPP:GetConfigPort", frame::getConfigPortCommand},
    {u"IPP:SetConfigPort", frame::setConfigPortCommand},
    {u"IPP:CancelJob", cancelJob},
    {nullptr, nullptr},
};

std::string hostOfPort(const std::string& name) {
    return ipp::splitUrl(name).host;
}

PortContext* createPort(PMONITORINIT init, HANDLE, LPCSTR name) {
    if (!name) return nullptr;
    auto* context = new (std::nothrow) IppContext(init, name);
    if (!context) return nullptr;
    // The stored settings must be in place before portCreated is told of the port.
    context->settings = ipp::readSettings(init, name);
    ipp::portCreated(*context);
    return context;
}

BOOL deletePort(PMONITORINIT init, DWORD, PortHandleRecord* record) {
    auto& port = *static_cast<IppContext*>(record->context);
    // A port with a transfer or job under way is refused before anything is changed, so its
    // watched jobs and its key stay as they were.
    if (port.transfers.load() > 0 || port.job.active()) return FALSE;
    // The registry key goes last, only once the watched jobs are forgotten. The context itself is
    // not freed here.
    if (!ipp::forgetWatchedJobs(port)) return FALSE;
    return frame::removePortKey(init, port.portName());
}

}  // namespace

// A const at namespace scope is private to its source file unless declared extern; the exchange
// code uses this object's name for its log lines. The null entries mean the plug-in offers no port
// page or configuration dialog here.
extern const PluginProtocol kPluginProtocol = {
    .id = kProtocolIpp,
    .name = "IPP",
    .description = u"Tarel IPP Plugin",
    .spoolFilePattern = "*.IPP",
    .resourceTag = "CIpp",
    .commands = kCommands,
    .hostOfPort = hostOfPort,
    .createPort = createPort,
    .openPort = ipp::openPort,
    .startDocPort = ipp::startDocPort,
    .writePort = ipp::writePort,
    .endDocPort = ipp::endDocPort,
    .closePort = ipp::closePort,
    .deletePort = deletePort,
    .createPortPage = nullptr,
    .destroyPortPage = nullptr,
    .configurePortUI = nullptr,
    .terminate = ipp::terminate,
    .portCommands = &kPortCommands,
};
