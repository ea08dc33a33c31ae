// "portwise port": add, show, change and delete the suite's ports through the monitor's
// transceive commands.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "mail_options.h"
#include "messages.h"
#include "option_ranges.h"
#include "port_transceiver.h"
#include "plugins/frame/plugin_interface.h"
#include "plugins/lpr/lpr_records.h"
#include "plugins/raw/raw_records.h"
#include "portkit/utility.h"
#include "spooler/winspool.h"
#include "win/windows.h"

namespace portwise {
namespace {

// Longest names accepted, in bytes of the typed text and without a terminator. The server and
// queue limits apply to LPR names and the host limit to RAW hosts; the numbers 63 and 31 are
// repeated in validateName's messages, so change them together.
constexpr size_t kMaxServerChars = 63, kMaxQueueChars = 31, kMaxHostChars = 260;

// Callers send the result with a length of (size() + 1) * 2 bytes, which includes the terminating
// null. "A@q" has 3 characters, so 8 bytes go to the monitor.
std::u16string wideName(const std::string& name) {
    return winplat::utf8ToWide(name);
}


// A printer's host: a host name, a dotted IPv4 address or an IPv6 address.
bool validHost(const std::string& host, size_t maxChars) {
    // The length is checked before the form, so an empty or overlong host never reaches the
    // parsers below.
    if (host.empty() || host.size() > maxChars) return false;
    in6_addr v6;
    // A colon cannot occur in a host name or a dotted address, so its presence alone selects the
    // IPv6 check. The parsed address is thrown away; only whether it parsed counts.
    if (host.find(':') != std::string::npos) return inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    std::string copy = host;
    bool numeric = host.find_first_not_of("0123456789.") == std::string::npos;
    return numeric ? CmCheckIPAddress(copy.data()) != FALSE : CmCheckDNSName(host.c_str()) != 0;
}

// Splits HOST@QUEUE and returns the reason for a refusal, or an empty string. Once an '@' is
// found, `server` and `queue` are filled even if a later check fails, so use them only after an
// empty result.
std::string validateName(const std::string& name, std::string& server, std::string& queue) {
    // The first '@' is the divider. "srv@a@b" gives the server "srv" and the queue "a@b", which
    // the character check below then refuses.
    size_t at = name.find('@');
    if (at == std::string::npos) return "a port name is HOST@QUEUE";
    server = name.substr(0, at);
    queue = name.substr(at + 1);
    if (!validHost(server, kMaxServerChars))
        return "bad server '" + server +
               "': give a host name, a dotted IPv4 or an IPv6 address of up to 63 characters";
    static const char* letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // The first character is tested apart because digits, '_' and '-' are allowed only after it:
    // "q1" passes and "1q" does not.
    if (queue.empty() || queue.size() > kMaxQueueChars || !std::strchr(letters, queue[0]) ||
        queue.find_first_not_of(std::string(letters) + "0123456789_-") != std::string::npos)
        return "bad queue '" + queue +
               "': up to 31 letters, digits, '_' and '-', starting with a letter";
    return {};
}

// Applies "--spooled", "--banner", "--command-timeout N" and the like to a record.
std::string applyOptions(const Args& args, size_t from, LprConfigRecord& r) {
    // Ties each option name to its field in the caller's record, so one loop serves all the
    // numbers. A new number option needs a row here and one in the table of ranges, or
    // checkedNumber refuses it as unknown.
    struct Number {
        const char* name;
        DWORD* field;
    } numbers[] = {
        {"--command-timeout", &r.commandTimeout}, {"--retry-interval", &r.retryInterval},
        {"--retry-count", &r.retryCount},         {"--lpr-retry-timeout", &r.lprRetryTimeout},
        {"--lpr-retry-count", &r.lprRetryCount},  {"--retry-infinity", &r.retryInfinity}};
    // Options apply from left to right, so a repeated one takes its last value. An error can leave
    // earlier options already applied; the callers drop the record in that case.
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--spooled" || a == "--streaming") {
            r.transferMode = a == "--spooled" ? kLprSpooled : kLprStreaming;
            continue;
        }
        if (a == "--banner" || a == "--no-banner") {
            r.banner = a == "--banner" ? 1 : 0;
            continue;
        }
        bool known = false;
        for (auto& n : numbers) {
            if (a != n.name) continue;
            if (i + 1 >= args.size()) return "option " + a + " needs a value";
            // Stepping `i` here consumes the value, so the outer loop goes on with the next
            // option. `a` still refers to the option's name.
            std::string error = checkedNumber(a, args[++i], *n.field);
            if (!error.empty()) return error;
            known = true;
        }
        if (!known) return "unknown option '" + a + "'";
    }
    r.dataTimeout = r.commandTimeout;  // the data time-out follows the command time-out
    return {};
}

// The protocol of a port as the monitor knows it (kProtocolLpr, kProtocolRaw); 0 when it has no
// such port, with the reason in `status`.
DWORD protocolOf(Transceiver& xcv, const std::string& port, DWORD& status) {
    std::u16string name = wideName(port);
    DWORD protocol = 0;
    // The monitor writes the protocol number straight into `protocol`, and `status` takes the
    // result of the call.
    status =
        xcv.call(u"GetPortType", name.c_str(), (name.size() + 1) * 2, &protocol, sizeof protocol);
    // A failed call gives 0 whatever was written. A successful call may still return a protocol
    // the callers don't handle, with `status` at success; they then report ERROR_NOT_SUPPORTED.
    return status == ERROR_SUCCESS ? protocol : 0;
}

// Applies "--port N|FAX", "--data-timeout N" and the like to a RAW record.
std::string applyRawOptions(const Args& args, size_t from, RawConfigRecord& r) {
    struct Number {
        const char* name;
        DWORD* field;
    } numbers[] = {{"--data-timeout", &r.dataTimeout},
                   {"--retry-interval", &r.retryInterval},
                   {"--retry-count", &r.retryCount},
                   {"--retry-infinity", &r.retryInfinity}};
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool takesValue = a == "--port";
        // The name is checked before the value is looked for, so a mistyped last option is
        // reported as unknown and not as lacking a value.
        for (auto& n : numbers) takesValue = takesValue || a == n.name;
        if (!takesValue) return "unknown option '" + a + "'";
        if (i + 1 >= args.size()) return "option " + a + " needs a value";
        const std::string& v = args[++i];
        if (a == "--port") {
            // The word is matched in any letter case, so "fax" selects the fax port too and skips
            // the number check.
            bool fax = lstrcmpiA(v.c_str(), "FAX") == 0;
            // The settings page holds 4 characters; here any TCP port may be named.
            DWORD number = 0;
            if (!fax && !checkedNumber(a, v, number).empty())
                return "bad printer port '" + v + "' for --port: give a TCP port (1 to 65535) or FAX";
            // The number and the text are stored side by side. "--port 9101" sets portNr to 9101
            // and portUI to "9101", while "--port fax" sets portNr to kRawFaxPort and portUI to
            // "fax".
            r.portNr = fax ? kRawFaxPort : number;
            setWide(r.portUI, v);  // kept as typed
            continue;
        }
        bool known = false;
        for (auto& n : numbers) {
            if (a != n.name) continue;
            std::string error = checkedNumber(a, v, *n.field);
            if (!error.empty()) return error;
            known = true;
        }
        if (!known) return "unknown option '" + a + "'";
    }
    return {};
}

// add calls this only with at least three arguments, so args[2] exists. The host and options are
// checked before the monitor is opened, so a usage error needs no running spooler.
int addRaw(const Args& args) {
    const std::string& host = args[2];
    if (!validHost(host, kMaxHostChars))
        return fail(kExitUsage,
                    "bad host '" + host + "': give a host name, a dotted IPv4 or an IPv6 address");
    // The braces zero the record, so fields not set below reach the monitor as zero. The defaults
    // come before applyRawOptions so that the options given can replace them.
    RawConfigRecord record{};
    setWide(record.portUI, "9100");
    record.portNr = kRawDefaultPort;
    record.dataTimeout = 10;
    record.retryInterval = record.retryCount = 5;
    record.retryInfinity = 1;
    record.mail.smtpPort = 25, record.mail.popPort = 110, record.mail.timeout = 60;
    std::string error = applyRawOptions(args, 3, record);
    if (!error.empty()) return optionError(error, "port add raw");
    std::string name = host + "_RAW";
    setWide(record.portName, name);
    Transceiver xcv;
    if (!xcv.open())
        return fail(kExitFailed, failure("cannot reach the port monitor", GetLastError()));
    std::u16string wide = wideName(name);
    // Here ERROR_DUP_NAME means the name is taken and ERROR_SUCCESS that it is free. Other results
    // mean the question could not be answered, so nothing is added.
    DWORD exists = xcv.call(u"IsPortExist", wide.c_str(), (wide.size() + 1) * 2, nullptr, 0);
    if (exists == ERROR_DUP_NAME) return fail(kExitFailed, "port " + name + " exists already");
    if (exists != ERROR_SUCCESS)
        return fail(kExitFailed, failure("cannot check the port name", exists));
    DWORD status = xcv.call(u"RAW:AddPort", &record, sizeof record, nullptr, 0);
    // The name is tested again because another process can add the same port between the check and
    // this call.
    if (status == ERROR_DUP_NAME) return fail(kExitFailed, "port " + name + " exists already");
    if (status != ERROR_SUCCESS)
        return fail(kExitFailed, failure("cannot add port " + name, status));
    // Prints the bare name, which is the one to give to `port show`, `port set` and `port delete`.
    std::printf("%s\n", name.c_str());
    return kExitOk;
}

// Reached from show once the protocol is known to be RAW. It opens a connection of its own, and a
// port deleted in between is reported as a failed read.
int showRaw(const std::string& port) {
    Transceiver xcv;
    if (!xcv.open())
        return fail(kExitFailed, failure("cannot reach the port monitor", GetLastError()));
    RawConfigRecord r{};
    std::u16string name = wideName(port);
    // A nonzero status is an error, so the branch is taken on failure and `status` lives just long
    // enough to be reported.
    if (DWORD status =
            xcv.call(u"RAW:GetConfigPort", name.c_str(), (name.size() + 1) * 2, &r, sizeof r))
        return fail(kExitFailed, failure("cannot read port " + port, status, onPort(port)));
    std::printf(
        "port: %s\nprinter port: %s (%u)\ndata timeout: %u\nretry interval: %u\nretry count: %u\n"
        "retry infinity: %u\n",
        wideText(r.portName).c_str(), wideText(r.portUI).c_str(), r.portNr, r.dataTimeout,
        r.retryInterval, r.retryCount, r.retryInfinity);
    printMailSettings(r.mail);
    std::memset(&r, 0, sizeof r);
    return kExitOk;
}

int add(const Args& args) {
    // Each protocol needs a third argument. "add raw" without a host fails both tests here and
    // ends in the usage text below.
    if (args.size() >= 3 && args[1] == "raw") return addRaw(args);
    if (args.size() >= 3 && args[1] == "ipp") return addIpp(args);
    if (args.size() < 3 || args[1] != "lpr")
        return fail(kExitUsage,
                    "usage: portwise port add lpr HOST@QUEUE [options] | add raw HOST [options] | "
                    "add ipp URL [options]");
    // The declarators are initialised from left to right, so `server` and `queue` exist before
    // validateName fills them. Keep `error` last.
    std::string server, queue, error = validateName(args[2], server, queue);
    if (!error.empty()) return fail(kExitUsage, error);
    // lprRetryCount gets no default below and stays 0 unless --lpr-retry-count is given.
    LprConfigRecord record{};
    record.commandTimeout = record.dataTimeout = 10;
    record.retryInterval = record.retryCount = 5;
    record.mail.smtpPort = 25, record.mail.popPort = 110, record.mail.timeout = 60;
    record.lprRetryTimeout = 10;
    record.retryInfinity = 1;
    // The options are applied over the defaults and before the monitor is opened, so a bad option
    // changes nothing in the spooler.
    if (!(error = applyOptions(args, 3, record)).empty())
        return optionError(error, "port add lpr");
    // The whole HOST@QUEUE text is the port's name, and its two halves are stored as well. For
    // "srv@q1" the record holds "srv@q1", "srv" and "q1".
    setWide(record.portName, args[2]);
    setWide(record.serverName, server);
    setWide(record.queueName, queue);
    Transceiver xcv;
    if (!xcv.open())
        return fail(kExitFailed, failure("cannot reach the port monitor", GetLastError()));
    std::u16string name = wideName(args[2]);
    // This first check catches a taken name early. The add below can still return ERROR_DUP_NAME
    // if the name is taken in the meantime, so both results are handled.
    DWORD exists = xcv.call(u"IsPortExist", name.c_str(), (name.size() + 1) * 2, nullptr, 0);
    if (exists == ERROR_DUP_NAME) return fail(kExitFailed, "port " + args[2] + " exists already");
    if (exists != ERROR_SUCCESS)
        return fail(kExitFailed, failure("cannot check the port name", exists));
    DWORD status = xcv.call(u"LPR:AddPort", &record, sizeof record, nullptr, 0);
    if (status == ERROR_DUP_NAME) return fail(kExitFailed, "port " + args[2] + " exists already");
    if (status != ERROR_SUCCESS)
        return fail(kExitFailed, failure("cannot add port " + args[2], status));
    std::printf("added port %s (lpr, queue %s on %s)\n", args[2].c_str(), queue.c_str(),
                server.c_str());
    return kExitOk;
}

// Returns the monitor's status; `record` is meaningful only when that is ERROR_SUCCESS.
DWORD readConfig(Transceiver& xcv, const std::string& port, LprConfigRecord& record) {
    std::u16string name = wideName(port);
    return xcv.call(u"LPR:GetConfigPort", name.c_str(), (name.size() + 1) * 2, &record,
                    sizeof record);
}

int show(const std::string& port) {
    Transceiver xcv;
    if (!xcv.open())
        return fail(kExitFailed, failure("cannot reach the port monitor", GetLastError()));
    DWORD status = 0;
    // The protocol must be known first, because each one has its own GET command and record
    // layout.
    DWORD protocol = protocolOf(xcv, port, status);
    if (protocol == kProtocolRaw) return showRaw(port);
    if (protocol == kProtocolIpp) return showIpp(xcv, port);
    // A failed lookup has its own status. If the lookup worked but the protocol is none of the
    // three, `status` is 0 and ERROR_NOT_SUPPORTED stands in, so the message does not report
    // success as the reason.
    if (protocol != kProtocolLpr)
        return fail(kExitFailed, failure("cannot read port " + port,
                                         status ? status : ERROR_NOT_SUPPORTED, onPort(port)));
    LprConfigRecord r{};
    // This `status` hides the outer one, which belongs to the protocol lookup and is no longer
    // needed.
    if (DWORD status = readConfig(xcv, port, r))
        return fail(kExitFailed, failure("cannot read port " + port, status, onPort(port)));
    std::printf(
        "port: %s\nserver: %s\nqueue: %s\ntransfer: %s\nbanner: %s\ncommand timeout: %u\n"
        "retry interval: %u\nretry count: %u\nlpr retry timeout: %u\nlpr retry count: %u\n"
        "retry infinity: %u\n",
        wideText(r.portName).c_str(), wideText(r.serverName).c_str(), wideText(r.queueName).c_str(),
        r.transferMode == kLprSpooled ? "spooled" : "streaming", r.banner ? "yes" : "no", r.commandTimeout,
        r.retryInterval, r.retryCount, r.lprRetryTimeout, r.lprRetryCount, r.retryInfinity);
    printMailSettings(r.mail);
    std::memset(&r, 0, sizeof r);
    return kExitOk;
}

// Reads a port's record with GET, applies the options from args[2], and writes it with SET.
template <typename Record, typename Apply>
int change(Transceiver& xcv, const Args& args, const char16_t* get, const char16_t* setCommand,
           Apply apply) {
    // The record is read whole, altered and written back whole, so settings without an option keep
    // their values. Nothing locks the port in between: a change made elsewhere between GET and SET
    // is overwritten.
    Record r{};
    std::u16string name = wideName(args[1]);
    if (DWORD status = xcv.call(get, name.c_str(), (name.size() + 1) * 2, &r, sizeof r))
        return fail(kExitFailed, failure("cannot read port " + args[1], status, onPort(args[1])));
    // The mail options are the same for every protocol; the rest are the protocol's own.
    Args rest(args.begin(), args.begin() + 2);
    // `rest` begins with "set" and the port's name, so the protocol's options start at index 2 in
    // both lists. The mail options must be taken out first, since `apply` refuses a name it does
    // not know.
    std::string error = takeMailOptions(args, 2, r.mail, rest);
    if (error.empty()) error = apply(rest, 2, r);
    // Mail settings left alone are not judged: a port set up elsewhere keeps what it has.
    if (error.empty() && rest.size() != args.size()) error = checkMailComplete(r.mail);
    if (!error.empty()) {
        std::memset(&r, 0, sizeof r);
        return optionError(error, "port set");
    }
    // This test comes after the read, so naming a port that cannot be read fails even when no
    // options are given.
    if (args.size() == 2) {
        std::printf("port %s unchanged: no options given\n", args[1].c_str());
        return kExitOk;
    }
    DWORD done = 0;
    DWORD status = xcv.call(setCommand, &r, sizeof r, &done, sizeof done);
    std::memset(&r, 0, sizeof r);
    // Success needs both a good status and a 1 in `done`. If the call succeeds but `done` is
    // something else, ERROR_GEN_FAILURE stands in for the missing reason.
    if (status != ERROR_SUCCESS || done != 1)
        return fail(kExitFailed, failure("cannot change port " + args[1],
                                         status ? status : ERROR_GEN_FAILURE, onPort(args[1])));
    std::printf("changed port %s\n", args[1].c_str());
    return kExitOk;
}

// Picks the record type, the pair of commands and the option parser that belong to the port's
// protocol. These must match, since `change` sends the record as raw bytes of the size of its
// type.
int set(const Args& args) {
    if (args.size() < 2) return fail(kExitUsage, "usage: portwise port set NAME [options]");
    Transceiver xcv;
    if (!xcv.open())
        return fail(kExitFailed, failure("cannot reach the port monitor", GetLastError()));
    DWORD status = 0;
    switch (protocolOf(xcv, args[1], status)) {
        case kProtocolLpr:
            return change<LprConfigRecord>(xcv, args, u"LPR:GetConfigPort", u"LPR:SetConfigPort",
                                           applyOptions);
        case kProtocolRaw:
            return change<RawConfigRecord>(xcv, args, u"RAW:GetConfigPort", u"RAW:SetConfigPort",
                                           applyRawOptions);
        case kProtocolIpp:
            return change<IppConfigRecord>(xcv, args, u"IPP:GetConfigPort", u"IPP:SetConfigPort",
                                           applyIppOptions);
        // As in show, a status of 0 here means the protocol was read but is not one of those
        // handled.
        default:
            return fail(kExitFailed, failure("cannot change port " + args[1],
                                             status ? status : ERROR_NOT_SUPPORTED, onPort(args[1])));
    }
}

// The printers whose port list names `port`, as "A, B"; empty when none does.
std::string printersUsing(const std::string& port) {
    DWORD needed = 0, count = 0;
    // The first call has no buffer and only finds the size needed. Its result is ignored because
    // it is expected to fail when there are printers to list.
    EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count);
    std::vector<BYTE> buffer(needed);
    // No printers and a failed second call, for instance when the list grew in between, both give
    // an empty result. An empty string therefore does not prove that the port is unused.
    if (!needed ||
        !EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, buffer.data(), needed, &needed, &count))
        return {};
    auto* printers = reinterpret_cast<PRINTER_INFO_2A*>(buffer.data());
    std::string names;
    for (DWORD i = 0; i < count; ++i) {
        std::string ports = printers[i].pPortName ? printers[i].pPortName : "";
        bool uses = false;
        // Walks the comma-separated list. For "A,B" it compares "A" at 0 and "B" at 2, then `at`
        // becomes 4 and passes the size of 3.
        for (size_t at = 0; at <= ports.size();) {
            // find gives npos after the last comma; the smaller of that and the size makes the end
            // of the text close the last name.
            size_t comma = std::min(ports.find(',', at), ports.size());
            // Names are compared whole and without regard to case, so "LPT1" matches "lpt1" but
            // not "LPT10".
            uses = uses || lstrcmpiA(ports.substr(at, comma - at).c_str(), port.c_str()) == 0;
            at = comma + 1;
        }
        if (uses) names += (names.empty() ? "" : ", ") + std::string(printers[i].pPrinterName);
    }
    return names;
}

// Whether the spooler knows `port`; the reason in `error` when it cannot tell.
bool portKnown(const std::string& port, DWORD& error) {
    DWORD needed = 0, count = 0;
    // Cleared first, so that false with ERROR_SUCCESS means the list was read and the port is not
    // in it.
    error = ERROR_SUCCESS;
    EnumPortsA(nullptr, 1, nullptr, 0, &needed, &count);
    std::vector<BYTE> buffer(needed);
    // A size of 0 skips the second call, so the error kept is then the one left by the first.
    // `remove` turns a 0 into ERROR_UNKNOWN_PORT.
    if (!needed || !EnumPortsA(nullptr, 1, buffer.data(), needed, &needed, &count)) {
        error = GetLastError();
        return false;
    }
    // The names in these entries point into `buffer`, so it must outlive the loop.
    auto* ports = reinterpret_cast<PORT_INFO_1A*>(buffer.data());
    for (DWORD i = 0; i < count; ++i)
        if (lstrcmpiA(ports[i].pName, port.c_str()) == 0) return true;
    return false;
}

int remove(const std::string& port) {
    DWORD error = ERROR_SUCCESS;
    // Looking in the spooler's list first gives a mistyped name the "no port named" message before
    // the monitor is asked to delete anything.
    if (!portKnown(port, error))
        return fail(kExitFailed, failure("cannot delete port " + port,
                                         error ? error : ERROR_UNKNOWN_PORT, onPort(port)));
    Transceiver xcv;
    if (!xcv.open())
        return fail(kExitFailed, failure("cannot reach the port monitor", GetLastError()));
    std::u16string name = wideName(port);
    DWORD status = xcv.call(u"DeletePort", name.c_str(), (name.size() + 1) * 2, nullptr, 0);
    // The monitor decides whether the port is in use; the printers are looked up only after it has
    // refused, to name them in the message.
    if (status == ERROR_BUSY) {
        std::string users = printersUsing(port);
        // If no printer can be named, control falls through to the general failure below, which
        // words ERROR_BUSY as in use right now.
        if (!users.empty())
            return fail(kExitFailed, "cannot delete port " + port + ": port " + port +
                                         " is in use by printer(s) " + users +
                                         ": delete them or move them to another port first");
    }
    if (status != ERROR_SUCCESS)
        return fail(kExitFailed, failure("cannot delete port " + port, status, onPort(port)));
    std::printf("deleted port %s\n", port.c_str());
    return kExitOk;
}

// The mail settings in a record of the protocol's GET command.
template <typename Record>
DWORD readMailOf(Transceiver& xcv, const char16_t* get, const std::string& port, MailSettings& mail) {
    // `Record` must be the type that belongs to `get`, because its size and layout are what the
    // monitor fills.
    Record r{};
    std::u16string name = wideName(port);
    DWORD status = xcv.call(get, name.c_str(), (name.size() + 1) * 2, &r, sizeof r);
    // The caller's `mail` is replaced only after a successful read, so on failure it keeps what it
    // held.
    if (status == ERROR_SUCCESS) mail = r.mail;
    std::memset(&r, 0, sizeof r);
    return status;
}

}  // namespace

// Returns a status and prints nothing, so the caller words the failure. `mail` is set only when
// the result is ERROR_SUCCESS.
DWORD readPortMail(const std::string& port, MailSettings& mail) {
    Transceiver xcv;
    // A failed open that left no last error becomes ERROR_GEN_FAILURE, since a 0 here would tell
    // the caller that `mail` had been filled.
    if (!xcv.open()) return GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
    DWORD status = 0;
    switch (protocolOf(xcv, port, status)) {
        case kProtocolLpr:
            return readMailOf<LprConfigRecord>(xcv, u"LPR:GetConfigPort", port, mail);
        case kProtocolRaw:
            return readMailOf<RawConfigRecord>(xcv, u"RAW:GetConfigPort", port, mail);
        case kProtocolIpp:
            return readMailOf<IppConfigRecord>(xcv, u"IPP:GetConfigPort", port, mail);
        default:
            // A port with a protocol outside the three cases gives ERROR_NOT_SUPPORTED, so this
            // path cannot return success either.
            return status ? status : ERROR_NOT_SUPPORTED;
    }
}

// args[0] is the word after "port". `list`, `show` and `delete` need an exact number of arguments,
// while `add` and `set` check their own because options may follow.
int runPort(const Args& args) {
    if (args.size() == 1 && args[0] == "list") return listPorts();
    if (!args.empty() && args[0] == "add") return add(args);
    if (args.size() == 2 && args[0] == "show") return show(args[1]);
    if (!args.empty() && args[0] == "set") return set(args);
    if (args.size() == 2 && args[0] == "delete") return remove(args[1]);
    // Reached when no command matched. "show P --all" has three arguments, so it lands here and is
    // reported as an unknown option of "port show" instead of with the general usage. With no
    // arguments the loop does not run, so args[0] is not touched.
    for (size_t i = 1; i < args.size(); ++i)
        if (looksLikeOption(args[i])) return unknownOption(args[i], "port " + args[0]);
    return fail(
        kExitUsage,
        "usage: portwise port list | add lpr HOST@QUEUE [options] | add raw HOST [options] | "
        "add ipp URL [options] | show NAME | set NAME "
        "[options] | "
        "delete NAME");
}

}  // namespace portwise
