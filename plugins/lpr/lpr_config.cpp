// The LPR port's settings in the registry and in the transceive records.
#include "plugins/lpr/lpr_config.h"

#include <cstring>

#include "plugins/frame/monitor_registry.h"
#include "portkit/utility.h"

namespace {

constexpr DWORD kDefaultSmtpPort = 25, kDefaultPopPort = 110, kDefaultMailTimeout = 60;
// Buffer sizes the settings are read with, in bytes of UTF-16 with terminator.
constexpr DWORD kNameBuffer = 2050, kSendToBuffer = 512, kSmtpServerBuffer = 128,
                kLibraryBuffer = 522, kFunctionBuffer = 258;
constexpr size_t kMaxServerChars = 63, kMaxQueueChars = 31, kMaxHostNameChars = 260;

// Copies ANSI text into a fixed field, cut at a character boundary, zero-padded.
template <size_t N>
void setField(CHAR (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    mbsncpyNBytes(field, text.c_str(), N - 1);
}

template <size_t N>
std::string field(const CHAR (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

template <size_t N>
void setWide(WCHAR (&out)[N], const std::string& text) {
    std::memset(out, 0, sizeof out);
    std::u16string wide = winplat::toWide(text);
    std::memcpy(out, wide.data(), std::min(wide.size(), N - 1) * sizeof(WCHAR));
}

template <size_t N>
std::string wideField(const WCHAR (&f)[N]) {
    size_t n = 0;
    while (n < N && f[n]) ++n;
    return winplat::fromWide(std::u16string(f, n));
}

}  // namespace

MailSettings defaultMailSettings() {
    MailSettings mail;
    std::memset(&mail, 0, sizeof mail);
    mail.smtpPort = kDefaultSmtpPort;
    mail.popPort = kDefaultPopPort;
    mail.timeout = kDefaultMailTimeout;
    return mail;
}

LprPortContext::LprPortContext(PMONITORINIT init, std::string portName, std::string queue,
                               std::string server, DWORD transferMode, DWORD banner)
    : PortContext(std::move(portName)),
      init(init),
      queue(std::move(queue)),
      server(std::move(server)),
      transferMode(transferMode),
      banner(banner) {}

void LprPortContext::readSettings() {
    MonitorKey port = MonitorKey(init).open("Ports\\" + portName());
    if (!port.valid()) return;
    port.getDword("TransferMode", transferMode);
    port.getDword("Banner", banner);
    if (MonitorKey timeouts = port.open("Timeouts"); timeouts.valid()) {
        // The data time-out follows the command time-out; the stored one is not read.
        if (timeouts.getDword("CommandTimeout", commandTimeout)) dataTimeout = commandTimeout;
        timeouts.getDword("RetryInterval", retryInterval);
        timeouts.getDword("RetryCount", retryCount);
        timeouts.getDword("LprRetryTimeout", lprRetryTimeout);
        timeouts.getDword("LprRetryCount", lprRetryCount);
        timeouts.getDword("RetryInfinity", retryInfinity);
    }
    currentRetryInterval = retryInterval;
    MonitorKey env = port.open("ErrorEnv");
    if (!env.valid()) {
        mail = defaultMailSettings();
        return;
    }
    mail.enableMail = 0;
    env.getDword("EnableMail", mail.enableMail);
    setField(mail.sendTo, env.getString("Send To", kSendToBuffer));
    setField(mail.smtpServer, env.getString("SMTP Server", kSmtpServerBuffer));
    mail.smtpPort = kDefaultSmtpPort;
    env.getDword("SMTP Port", mail.smtpPort);
    mail.timeout = kDefaultMailTimeout;
    env.getDword("TimeOut", mail.timeout);
    std::memset(mail.popServer, 0, sizeof mail.popServer);
    std::memset(mail.popUser, 0, sizeof mail.popUser);
    std::memset(mail.popPassword, 0, sizeof mail.popPassword);
    mail.enableUser = 0;
    env.getDword("EnableUser", mail.enableUser);
    setField(mail.libraryPath, env.getString("Library Path", kLibraryBuffer));
    setField(mail.functionName, env.getString("Function Name", kFunctionBuffer));
}

bool LprPortContext::writeTimeouts(const MonitorKey& port) const {
    MonitorKey timeouts = port.create("Timeouts");
    bool ok = timeouts.valid();
    ok = timeouts.setDword("CommandTimeout", commandTimeout) && ok;
    ok = timeouts.setDword("DataTimeout", commandTimeout) &&
         ok;  // stored equal to the command time-out
    ok = timeouts.setDword("RetryInterval", retryInterval) && ok;
    ok = timeouts.setDword("RetryCount", retryCount) && ok;
    ok = timeouts.setDword("LprRetryTimeout", lprRetryTimeout) && ok;
    ok = timeouts.setDword("LprRetryCount", lprRetryCount) && ok;
    ok = timeouts.setDword("RetryInfinity", retryInfinity) && ok;
    return ok;
}

bool LprPortContext::writeNewPort() const {
    MonitorKey port = MonitorKey(init).create("Ports\\" + portName());
    bool ok = port.valid();
    ok = port.setString("Printer Name", queue) && ok;
    ok = port.setString("Server Name", server) && ok;
    ok = port.setDword("Protocol", kProtocolLpr) && ok;
    ok = writeTimeouts(port) && ok;
    ok = port.setDword("TransferMode", transferMode) && ok;
    ok = port.setDword("Banner", banner) && ok;
    return ok;
}

bool LprPortContext::writeSettings() const {
    MonitorKey port = MonitorKey(init).create("Ports\\" + portName());
    bool ok = port.valid();
    ok = port.setDword("TransferMode", transferMode) && ok;
    ok = port.setDword("Banner", banner) && ok;
    ok = writeTimeouts(port) && ok;
    MonitorKey env = port.create("ErrorEnv");
    ok = env.valid() && ok;
    ok = env.setDword("EnableMail", mail.enableMail) && ok;
    ok = env.setString("Send To", field(mail.sendTo)) && ok;
    ok = env.setString("SMTP Server", field(mail.smtpServer)) && ok;
    ok = env.setDword("SMTP Port", mail.smtpPort) && ok;
    ok = env.setDword("TimeOut", mail.timeout) && ok;
    ok = env.setDword("EnableUser", mail.enableUser) && ok;
    ok = env.setString("Library Path", field(mail.libraryPath)) && ok;
    ok = env.setString("Function Name", field(mail.functionName)) && ok;
    return ok;
}

void LprPortContext::fromRecord(const LprConfigRecord& r) {
    queue = wideField(r.queueName);
    server = wideField(r.serverName);
    transferMode = r.transferMode;
    banner = r.banner;
    commandTimeout = r.commandTimeout;
    dataTimeout = r.dataTimeout;
    retryInterval = r.retryInterval;
    retryCount = r.retryCount;
    mail = r.mail;
    // Texts from outside are terminated within their fields.
    mail.sendTo[sizeof mail.sendTo - 1] = mail.smtpServer[sizeof mail.smtpServer - 1] = 0;
    mail.popServer[sizeof mail.popServer - 1] = mail.popUser[sizeof mail.popUser - 1] = 0;
    mail.popPassword[sizeof mail.popPassword - 1] = mail.libraryPath[sizeof mail.libraryPath - 1] =
        0;
    mail.functionName[sizeof mail.functionName - 1] = 0;
    lprRetryTimeout = r.lprRetryTimeout;
    lprRetryCount = r.lprRetryCount;
    retryInfinity = r.retryInfinity;
}

void LprPortContext::toRecord(LprConfigRecord& r) const {
    std::memset(&r, 0, sizeof r);
    setWide(r.portName, portName());
    setWide(r.serverName, server);
    setWide(r.queueName, queue);
    r.transferMode = transferMode;
    r.banner = banner;
    r.commandTimeout = commandTimeout;
    r.dataTimeout = dataTimeout;
    r.retryInterval = retryInterval;
    r.retryCount = retryCount;
    r.mail = mail;
    r.lprRetryTimeout = lprRetryTimeout;
    r.lprRetryCount = lprRetryCount;
    r.retryInfinity = retryInfinity;
}

bool splitPortName(const std::string& portName, std::string& server, std::string& queue) {
    size_t at = portName.find('@');
    if (at == std::string::npos) return false;
    server = portName.substr(0, at);
    queue = portName.substr(at + 1);
    return true;
}

bool isValidQueueName(const std::string& queue) {
    static const char* first = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static const char* rest = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-";
    return !queue.empty() && queue.size() <= kMaxQueueChars && std::strchr(first, queue[0]) &&
           queue.find_first_not_of(rest) == std::string::npos;
}

bool isValidServerName(const std::string& server) {
    if (server.empty() || server.size() > kMaxServerChars) return false;
    if (server.find_first_not_of("0123456789.") == std::string::npos) {
        std::string copy = server;
        return CmCheckIPAddress(copy.data()) != FALSE;
    }
    int length = CmCheckDNSName(server.c_str());
    return length >= 1 && static_cast<size_t>(length) <= kMaxHostNameChars;
}
