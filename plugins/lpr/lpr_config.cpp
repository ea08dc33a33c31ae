// The LPR port's settings in the registry and in the transceive records.
#include "plugins/lpr/lpr_config.h"

#include <cstring>

#include "plugins/frame/monitor_registry.h"
#include "plugins/lpr/lpr_exchange.h"
#include "portkit/utility.h"

namespace {

// Describes the port's settings once, in a table that ties each registry value to its field in the
// transceive record and to a member of the port context, with its default and range. The
// constructor fills the context with the table's defaults, and readSettings() later puts the
// stored values over them, both by way of settingFields(). Server and queue also travel in the
// port's name, which splitPortName() takes apart and makeSettings() turns into a context. The
// checks for queue and server names at the end use only the length limits here, not the table.
constexpr size_t kMaxServerChars = 63, kMaxQueueChars = 31, kMaxHostNameChars = 260;
// Time-outs and the interval are in seconds, as the exchange multiplies them by 1000 before use.
constexpr DWORD kDefaultTimeout = 10, kDefaultRetryInterval = 5, kDefaultRetryCount = 5;
constexpr DWORD kDefaultLprRetryTimeout = 10;

using frame::FieldKind;
using frame::FieldPlace;
using Field = frame::SettingField<LprPortContext>;
using Port = LprPortContext;

// The LPR port's settings: "Server Name" and "Printer Name" are written by AddPort only (and
// read when the port is created); the data time-out is stored as, and read as, the command
// time-out; AddPort leaves the mail settings out.
const Field kFields[] = {
    {.spec = {.kind = FieldKind::kWide,
              .valueName = "Server Name",
              PORT_RECORD_FIELD(LprConfigRecord, serverName),
              .flags = frame::kAddOnly},
     .text = &Port::server},
    {.spec = {.kind = FieldKind::kWide,
              .valueName = "Printer Name",
              PORT_RECORD_FIELD(LprConfigRecord, queueName),
              .defaultText = "lp",
              .flags = frame::kAddOnly | frame::kEmptyIsDefault},
     .text = &Port::queue},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "TransferMode",
              PORT_RECORD_FIELD(LprConfigRecord, transferMode),
              .defaultNumber = kLprStreaming,
              .min = kLprStreaming,
              .max = kLprSpooled},
     .number = &Port::transferMode},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "Banner",
              PORT_RECORD_FIELD(LprConfigRecord, banner),
              .defaultNumber = kLprNoBanner,
              .min = kLprNoBanner,
              .max = kLprBanner},
     .number = &Port::banner},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "CommandTimeout",
              .place = FieldPlace::kSubKey,
              .subKey = "Timeouts",
              PORT_RECORD_FIELD(LprConfigRecord, commandTimeout),
              .defaultNumber = kDefaultTimeout},
     .number = &Port::commandTimeout},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "DataTimeout",
              .place = FieldPlace::kSubKey,
              .subKey = "Timeouts",
              PORT_RECORD_FIELD(LprConfigRecord, dataTimeout),
              .defaultNumber = kDefaultTimeout,
              .flags = frame::kSameAsPrevious},
     .number = &Port::dataTimeout},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "RetryInterval",
              .place = FieldPlace::kSubKey,
              .subKey = "Timeouts",
              PORT_RECORD_FIELD(LprConfigRecord, retryInterval),
              .defaultNumber = kDefaultRetryInterval},
     .number = &Port::retryInterval},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "RetryCount",
              .place = FieldPlace::kSubKey,
              .subKey = "Timeouts",
              PORT_RECORD_FIELD(LprConfigRecord, retryCount),
              .defaultNumber = kDefaultRetryCount},
     .number = &Port::retryCount},
    {.spec = {.kind = FieldKind::kMail,
              .valueName = nullptr,
              PORT_RECORD_FIELD(LprConfigRecord, mail),
              .flags = frame::kNotAtAdd},
     .mail = &Port::mail},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "LprRetryTimeout",
              .place = FieldPlace::kSubKey,
              .subKey = "Timeouts",
              PORT_RECORD_FIELD(LprConfigRecord, lprRetryTimeout),
              .defaultNumber = kDefaultLprRetryTimeout},
     .number = &Port::lprRetryTimeout},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "LprRetryCount",
              .place = FieldPlace::kSubKey,
              .subKey = "Timeouts",
              PORT_RECORD_FIELD(LprConfigRecord, lprRetryCount)},
     .number = &Port::lprRetryCount},
    {.spec = {.kind = FieldKind::kDword,
              .valueName = "RetryInfinity",
              .place = FieldPlace::kSubKey,
              .subKey = "Timeouts",
              PORT_RECORD_FIELD(LprConfigRecord, retryInfinity),
              .defaultNumber = frame::kRetryForever,
              .min = frame::kRetryAsks,
              .max = frame::kRetryForever},
     .number = &Port::retryInfinity},
};

// A port's settings for the commands: a context whose server and queue come from the name.
std::unique_ptr<frame::PortSettings> makeSettings(PMONITORINIT init, const std::string& name) {
    // A name without "@" leaves both strings empty; the context then has no server and keeps the
    // default queue "lp".
    std::string server, queue;
    splitPortName(name, server, queue);
    // The constructor takes the queue before the server, the reverse of their order in the name.
    // Both are strings, so a swap would compile.
    return std::make_unique<frame::ContextSettings<LprPortContext>>(
        std::make_unique<LprPortContext>(init, name, queue, server, kLprStreaming, kLprNoBanner));
}

// An LPR port is named "server@queue".
DWORD checkName(const std::string& name) {
    // Only the "@" is looked for; the length and characters of the two halves are the concern of
    // isValidServerName() and isValidQueueName().
    return name.find('@') == std::string::npos ? ERROR_INVALID_NAME : ERROR_SUCCESS;
}

}  // namespace

// Offset and size tell the command code where the port name lies in an LPR record, so they must
// follow LprConfigRecord when its layout changes.
const frame::PortCommandSet kLprPortCommands = {
    .recordSize = sizeof(LprConfigRecord),
    .nameOffset = offsetof(LprConfigRecord, portName),
    .nameSize = sizeof(LprConfigRecord::portName),
    .makeSettings = makeSettings,
    .checkName = checkName,
};

// The parameters hide the members of the same name, hence "this->" in the body.
LprPortContext::LprPortContext(PMONITORINIT init, std::string portName, std::string queue,
                               std::string server, DWORD transferMode, DWORD banner)
    : PortContext(std::move(portName)), init(init) {
    // The numeric members have no initializers of their own, so the defaults come first; the
    // arguments assigned below then replace them. In the other order the defaults would overwrite
    // the arguments.
    frame::setDefaults(settingFields());
    // An empty queue keeps the table's "lp", while an empty server is taken as it is.
    if (!queue.empty()) this->queue = std::move(queue);
    this->server = std::move(server);
    this->transferMode = transferMode;
    this->banner = banner;
}

frame::BoundFields LprPortContext::settingFields() {
    // The bound fields write into this very object, so they must not be used after it is gone. The
    // order of the table counts too: "DataTimeout" is marked kSameAsPrevious and has to stay right
    // behind "CommandTimeout".
    return frame::bindFields(kFields, *this);
}

void LprPortContext::readSettings() {
    frame::readSettings(init, portName(), settingFields());
}

bool splitPortName(const std::string& portName, std::string& server, std::string& queue) {
    size_t at = portName.find('@');
    // The outputs are left untouched here, so a caller that ignores the result sees what it put
    // in.
    if (at == std::string::npos) return false;
    server = portName.substr(0, at);
    // Further "@" signs belong to the queue: "srv@a@b" gives server "srv" and queue "a@b".
    queue = portName.substr(at + 1);
    return true;
}

bool isValidQueueName(const std::string& queue) {
    static const char* first = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static const char* rest = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-";
    // The test for empty comes before queue[0] is looked at. A letter must lead and at most 31
    // characters are allowed: "lp_1" passes, "1lp" does not. strchr() would also find a zero
    // character in its list, but the last test rejects that.
    return !queue.empty() && queue.size() <= kMaxQueueChars && std::strchr(first, queue[0]) &&
           queue.find_first_not_of(rest) == std::string::npos;
}

bool isValidServerName(const std::string& server) {
    if (server.empty() || server.size() > kMaxServerChars) return false;
    if (server.find_first_not_of("0123456789.") == std::string::npos) {
        // CmCheckIPAddress() is given a writable buffer, so it works on a copy and the caller's
        // string stays as it is.
        std::string copy = server;
        return CmCheckIPAddress(copy.data()) != FALSE;
    }
    int length = CmCheckDNSName(server.c_str());
    // The lower bound is tested first, so a zero or negative result is rejected before the cast to
    // an unsigned type.
    return length >= 1 && static_cast<size_t>(length) <= kMaxHostNameChars;
}
