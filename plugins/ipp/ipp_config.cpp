// The IPP plug-in's ports: their settings in the registry, the transceive commands, and the
// port operations that are about configuration (create, delete, the printer's address).
#include <cstring>
#include <new>
#include <string>

#include "plugins/frame/mail_store.h"
#include "plugins/frame/monitor_registry.h"
#include "plugins/ipp/ipp_exchange.h"
#include "plugins/ipp/ipp_job.h"
#include "plugins/ipp/ipp_port.h"
#include "plugins/ipp/ipp_watcher.h"
#include "win/windows.h"

namespace ipp {

namespace {

// Stored passwords: sealed with the machine's key, bound to the value's name.
constexpr const char* kServerPassword = "IppPasswd";
constexpr const char* kProxyPassword = "ProxyPasswd";
// A sealed password of the longest the record holds, with room to spare.
constexpr DWORD kSealedMax = 1024;

// The clear text of a stored password; empty when there is none or it does not open here.
std::string unsealed(const MonitorKey& key, const char* valueName) {
    std::string stored, clear;
    if (!key.getBinary(valueName, stored, kSealedMax) || stored.empty()) return {};
    if (!winplat::unsealNamed(stored, valueName, clear)) {
        winplat::logLine(kPluginProtocol.name, "the stored " + std::string(valueName) +
                                                   " does not open with this machine's key; "
                                                   "it is taken as empty");
        return {};
    }
    return clear;
}

bool setPassword(const MonitorKey& key, const char* valueName, const std::string& clear) {
    std::string bytes;
    return (clear.empty() || winplat::sealNamed(clear, valueName, bytes)) &&
           key.setBinary(valueName, bytes);
}

template <size_t N>
std::string wideField(const WCHAR (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n]) ++n;
    return winplat::fromWide(std::u16string(field, n));
}

template <size_t N>
std::string narrowField(const CHAR (&field)[N]) {
    return std::string(field, strnlen(field, N - 1));
}

template <size_t N>
void setWideField(WCHAR (&field)[N], const std::string& text) {
    std::memset(field, 0, sizeof field);
    std::u16string wide = winplat::toWide(text);
    std::memcpy(field, wide.data(), std::min(wide.size(), N - 1) * sizeof(WCHAR));
}

template <size_t N>
void setNarrowField(CHAR (&field)[N], const std::string& text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

Settings::Settings() : mail(frame::defaultMailSettings()) {}

void Settings::fromRecord(const IppConfigRecord& r) {
    url = wideField(r.portName);
    userName = wideField(r.userName);
    password = narrowField(r.password);
    proxyServer = wideField(r.proxyServer);
    proxyUserName = wideField(r.proxyUserName);
    proxyPassword = narrowField(r.proxyPassword);
    proxy = r.proxy;
    proxyPortNo = r.proxyPortNo;
    transferEncoding = r.transferEncoding;
    validJobsWatch = r.validJobsWatch;
    jobsInterval = r.jobsInterval;
    mail = r.mail;
    frame::terminateMailTexts(mail);
    secondMethod = r.secondMethod;
    secondPrinter = narrowField(r.secondPrinter);
}

void Settings::toRecord(IppConfigRecord& r) const {
    std::memset(&r, 0, sizeof r);
    setWideField(r.portName, url);
    setWideField(r.userName, userName);
    setNarrowField(r.password, password);
    setWideField(r.proxyServer, proxyServer);
    setWideField(r.proxyUserName, proxyUserName);
    setNarrowField(r.proxyPassword, proxyPassword);
    r.proxy = proxy;
    r.proxyPortNo = proxyPortNo;
    r.transferEncoding = transferEncoding;
    r.validJobsWatch = validJobsWatch;
    r.jobsInterval = jobsInterval;
    r.mail = mail;
    r.secondMethod = secondMethod;
    setNarrowField(r.secondPrinter, secondPrinter);
}

Settings readSettings(PMONITORINIT init, const std::string& url) {
    Settings s;
    s.url = url;
    MonitorKey root(init);
    root.getDword("ValidJobsWatch", s.validJobsWatch);
    root.getDword("JobsInterval", s.jobsInterval);
    root.getDword("UnattendedRetry", s.unattendedRetry);
    MonitorKey port = root.open("Ports\\" + url);
    if (!port.valid()) return s;
    s.userName = port.getString("IppUserName", 129 * 2);
    s.password = unsealed(port, kServerPassword);
    port.getDword("Proxy", s.proxy);
    s.proxyServer = port.getString("ProxyServer", 256 * 2);
    port.getDword("ProxyPortNo", s.proxyPortNo);
    s.proxyUserName = port.getString("ProxyUserName", 129 * 2);
    s.proxyPassword = unsealed(port, kProxyPassword);
    port.getDword("TransferEncording", s.transferEncoding);
    port.getDword("SecondMethod", s.secondMethod);
    s.secondPrinter = port.getString("SecondPrinter", 1024 * 2);
    s.mail = frame::readMailSettings(port);
    return s;
}

DWORD writeSettings(PMONITORINIT init, const Settings& s, bool newPort) {
    MonitorKey root(init);
    MonitorKey ports = root.create("Ports");
    bool existed = false;
    MonitorKey port = newPort ? ports.createNew(s.url, existed) : ports.create(s.url);
    if (existed) return ERROR_DUP_NAME;
    if (!port.valid()) return ERROR_CANTWRITE;
    bool ok = true;
    if (newPort) {
        UrlParts parts = splitUrl(s.url);
        ok = port.setString("Schema Name", parts.scheme) && ok;
        ok = port.setString("Server Name", parts.host) && ok;
        ok = port.setString("Directory Name", parts.path) && ok;
        ok = port.setDword("PortNr", parts.port) && ok;
    }
    ok = port.setDword("Protocol", kProtocolIpp) && ok;
    ok = port.setString("IppUserName", s.userName) && ok;
    ok = setPassword(port, kServerPassword, s.password) && ok;
    ok = port.setDword("Proxy", s.proxy) && ok;
    ok = port.setString("ProxyServer", s.proxyServer) && ok;
    ok = port.setDword("ProxyPortNo", s.proxyPortNo) && ok;
    ok = port.setString("ProxyUserName", s.proxyUserName) && ok;
    ok = setPassword(port, kProxyPassword, s.proxyPassword) && ok;
    ok = port.setDword("TransferEncording", s.transferEncoding) && ok;
    ok = port.setDword("SecondMethod", s.secondMethod) && ok;
    ok = port.setString("SecondPrinter", s.secondPrinter) && ok;
    ok = root.setDword("ValidJobsWatch", s.validJobsWatch) && ok;
    ok = root.setDword("JobsInterval", s.jobsInterval) && ok;
    ok = frame::writeMailSettings(port, s.mail) && ok;
    return ok ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

void keepCredentials(PMONITORINIT init, const std::string& url, const std::string& user,
                     const std::string& password, const std::string& proxyUser,
                     const std::string& proxyPassword) {
    std::string key = url;
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    MonitorKey port = MonitorKey(init).open("Ports", KEY_ALL_ACCESS).open(key, KEY_ALL_ACCESS);
    if (!port.valid()) return;
    port.setString("IppUserName", user);
    setPassword(port, kServerPassword, password);
    port.setString("ProxyUserName", proxyUser);
    setPassword(port, kProxyPassword, proxyPassword);
}

}  // namespace ipp

IppContext::IppContext(PMONITORINIT init, std::string url)
    : PortContext(url), init(init), settings() {
    settings.url = std::move(url);
}

IppContext::~IppContext() {
    ipp::portDestroyed(*this);
    exchange.reset();
    job.release();
}

namespace {

using ipp::Settings;

// The record of AddPort and SetConfigPort; false when the input cannot be one.
bool readRecord(PBYTE input, DWORD cbInput, IppConfigRecord& record) {
    if (!input || cbInput < sizeof(IppConfigRecord)) return false;
    std::memcpy(&record, input, sizeof record);
    return true;
}

DWORD addPort(PBYTE input, DWORD cbInput, PBYTE, DWORD, PDWORD, AddPortCallback add) {
    IppConfigRecord record;
    if (!readRecord(input, cbInput, record)) return ERROR_INVALID_PARAMETER;
    Settings settings;
    settings.fromRecord(record);
    // Only a URL in its stored form names a port.
    if (!ipp::isStoredUrl(settings.url)) return ERROR_INVALID_NAME;
    auto* context = new (std::nothrow) IppContext(frame::monitorInit(), settings.url);
    if (!context) return ERROR_NOT_ENOUGH_MEMORY;
    context->settings = settings;
    if (!add) {
        delete context;
        return ERROR_GEN_FAILURE;
    }
    DWORD written = ipp::writeSettings(frame::monitorInit(), settings, true);
    MonitorKey ports = MonitorKey(frame::monitorInit()).open("Ports", KEY_ALL_ACCESS);
    auto removeWritten = [&] {
        ports.open(settings.url, KEY_ALL_ACCESS).deleteKey("ErrorEnv");
        ports.deleteKey(settings.url);
    };
    if (written != ERROR_SUCCESS) {
        if (written != ERROR_DUP_NAME) removeWritten();  // what it wrote goes again
        delete context;
        return written;
    }
    SetLastError(ERROR_SUCCESS);
    if (!add(settings.url.c_str(), &frame::pluginInfo(), context)) {
        DWORD refusal = GetLastError() == ERROR_DUP_NAME ? ERROR_DUP_NAME : ERROR_NOT_ENOUGH_MEMORY;
        removeWritten();
        delete context;
        return refusal;
    }
    ipp::portAdded(*context);
    return ERROR_SUCCESS;
}

DWORD getConfigPort(PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput, PDWORD needed,
                    AddPortCallback) {
    std::string name;
    if (!needed || !frame::portNameFromInput(input, cbInput, name)) return ERROR_INVALID_PARAMETER;
    *needed = sizeof(IppConfigRecord);
    if (!output || cbOutput < sizeof(IppConfigRecord)) return ERROR_INSUFFICIENT_BUFFER;
    Settings settings = ipp::readSettings(frame::monitorInit(), name);
    IppConfigRecord record;
    settings.toRecord(record);
    std::memcpy(output, &record, sizeof record);
    std::memset(&record, 0, sizeof record);  // the clear passwords leave no copy behind
    return ERROR_SUCCESS;
}

DWORD setConfigPort(PBYTE input, DWORD cbInput, PBYTE output, DWORD cbOutput, PDWORD needed,
                    AddPortCallback) {
    IppConfigRecord record;
    if (!readRecord(input, cbInput, record) || !needed) return ERROR_INVALID_PARAMETER;
    *needed = sizeof(DWORD);
    if (!output || cbOutput < sizeof(DWORD)) return ERROR_INSUFFICIENT_BUFFER;
    Settings settings;
    settings.fromRecord(record);
    DWORD result = 0;
    std::memcpy(output, &result, sizeof result);
    // Only an existing port is changed: a new one comes through AddPort with its URL's parts.
    if (!MonitorKey(frame::monitorInit()).open("Ports\\" + settings.url).valid())
        return ERROR_FILE_NOT_FOUND;
    if (DWORD written = ipp::writeSettings(frame::monitorInit(), settings, false)) return written;
    ipp::settingsWritten(settings);
    result = 1;
    std::memcpy(output, &result, sizeof result);
    return ERROR_SUCCESS;
}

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
    if (used >= cbInput || !frame::portNameFromInput(input + used, cbInput - used, which) ||
        which.empty())
        return ERROR_INVALID_PARAMETER;
    std::string uri, reason;
    return ipp::cancelWatchedJob(port, which, uri, reason);
}

const XcvCommandEntry kCommands[] = {
    {u"IPP:AddPort", addPort},
    {u"IPP:GetConfigPort", getConfigPort},
    {u"IPP:SetConfigPort", setConfigPort},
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
    context->settings = ipp::readSettings(init, name);
    ipp::portCreated(*context);
    return context;
}

BOOL deletePort(PMONITORINIT init, DWORD, PortHandleRecord* record) {
    auto& port = *static_cast<IppContext*>(record->context);
    if (port.transfers.load() > 0 || port.job.active()) return FALSE;
    if (!ipp::forgetWatchedJobs(port)) return FALSE;
    return frame::removePortKey(init, port.portName());
}

}  // namespace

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
};
