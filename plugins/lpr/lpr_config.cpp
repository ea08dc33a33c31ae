// The LPR port's settings in the registry and in the transceive records.
#include "plugins/lpr/lpr_config.h"

#include <cstring>

#include "plugins/frame/monitor_registry.h"
#include "plugins/lpr/lpr_exchange.h"
#include "portkit/utility.h"

namespace {

constexpr size_t kMaxServerChars = 63, kMaxQueueChars = 31, kMaxHostNameChars = 260;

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

LprPortContext::LprPortContext(PMONITORINIT init, std::string portName, std::string queue,
                               std::string server, DWORD transferMode, DWORD banner)
    : PortContext(std::move(portName)),
      init(init),
      queue(queue.empty() ? "lp" : std::move(queue)),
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
    mail = frame::readMailSettings(port);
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
    return frame::writeMailSettings(port, mail) && ok;
}

void LprPortContext::fromRecord(const LprConfigRecord& r) {
    queue = wideField(r.queueName);
    if (queue.empty()) queue = "lp";
    server = wideField(r.serverName);
    transferMode = r.transferMode;
    banner = r.banner;
    commandTimeout = r.commandTimeout;
    dataTimeout = r.dataTimeout;
    retryInterval = r.retryInterval;
    retryCount = r.retryCount;
    mail = r.mail;
    frame::terminateMailTexts(mail);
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
