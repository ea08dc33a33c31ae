// "portwise snmp": reads objects and table columns of an agent through the SNMP engine, naming
// objects as our MIB descriptions do; the community comes from the user's sealed setting.
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "oimhost/oimhost.h"
#include "snmp/snmpmgr/snmpmgr.h"
#include "snmp_agent.h"
#include "snmp_names.h"
#include "win/dpapi.h"
#include "win/errors.h"
#include "win/registry.h"

namespace portwise {
namespace {

constexpr const char* kSettingsKey = "Software\\Portwise\\Snmp";
constexpr const char* kCommunityValue = "Community";
constexpr const char* kDefaultCommunity = "public";
constexpr size_t kMaxCommunity = 31;

}  // namespace

std::string storedSnmpCommunity() {
    std::string clear;
    switch (winplat::readSealedSetting(HKEY_CURRENT_USER, kSettingsKey, kCommunityValue, clear)) {
        case winplat::SealedSetting::kAbsent:
            return kDefaultCommunity;
        case winplat::SealedSetting::kOpened:
            return clear;
        case winplat::SealedSetting::kUnreadable:
            break;
    }
    return {};
}

bool snmpAgentAddress(const std::string& text, Ovaddr& agent, WORD& port) {
    std::string host = text;
    port = 161;
    size_t colon = text.rfind(':');
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            port = static_cast<WORD>(std::atoi(text.c_str() + close + 2));
        }
    } else if (colon != std::string::npos && text.find(':') == colon) {
        host = text.substr(0, colon);
        port = static_cast<WORD>(std::atoi(text.c_str() + colon + 1));
    }
    if (port == 0) return false;
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    agent = Ovaddr{};
    agent.protocol = AUSRVC_PROTO_UDP;
    if (found->ai_family == AF_INET) {
        agent.in.family = AUSRVC_AF_INET;
        std::memcpy(agent.in.addr, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, 4);
    } else {
        agent.in6.family = AUSRVC_AF_INET6;
        auto* in6 = reinterpret_cast<sockaddr_in6*>(found->ai_addr);
        std::memcpy(agent.in6.addr, &in6->sin6_addr, 16);
        agent.in6.scopeId = in6->sin6_scope_id;
    }
    freeaddrinfo(found);
    return true;
}

std::string snmpObjectName(DWORD handle) {
    if (const SnmpName* n = snmpNameByHandle(handle)) return n->name;
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", handle);
    return text;
}

std::string snmpValueText(const OvMibValue* v) {
    if (!v) return "(no value)";
    const BYTE* bytes = ovMibValueBytes(v);
    DWORD word = 0;
    if (v->length == 4) std::memcpy(&word, bytes, 4);
    switch (v->type) {
        case 0x02:  // INTEGER
            return v->length == 4 ? std::to_string(static_cast<int32_t>(word)) : "?";
        case 0x41:  // Counter
        case 0x42:  // Gauge
        case 0x43:  // TimeTicks
            return v->length == 4 ? std::to_string(word) : "?";
        case 0x40:  // IpAddress
            return v->length == 4
                       ? std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                             std::to_string(bytes[2]) + "." + std::to_string(bytes[3])
                       : "?";
        case 0x06: {  // OBJECT IDENTIFIER: 4 bytes per sub-identifier
            std::string text;
            for (WORD i = 0; i + 4 <= v->length; i += 4) {
                DWORD id;
                std::memcpy(&id, bytes + i, 4);
                text += (i ? "." : "") + std::to_string(id);
            }
            return text;
        }
        case 0x04: {  // OCTET STRING: text when printable, else hex
            bool printable = true;
            for (WORD i = 0; i < v->length; ++i)
                printable = printable && bytes[i] >= 0x20 && bytes[i] < 0x7F;
            if (printable)
                return "\"" + std::string(reinterpret_cast<const char*>(bytes), v->length) + "\"";
            std::string hex;
            char two[4];
            for (WORD i = 0; i < v->length; ++i) {
                std::snprintf(two, sizeof two, i ? ":%02X" : "%02X", bytes[i]);
                hex += two;
            }
            return hex;
        }
        default:
            return "(no value)";
    }
}

std::string snmpStatusText(LONG status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
    // The agent's error statuses by their names; the engine's other results by its texts.
    const char* text = snmpmgr::errorText(status);
    const char* what = status == OVMIB_E_TIMEOUT        ? "no answer"
                       : status == OVMIB_E_NO_SUCH_NAME ? "noSuchName"
                       : status == OVMIB_E_TOO_BIG      ? "tooBig"
                       : status == OVMIB_E_BAD_VALUE    ? "badValue"
                       : status == OVMIB_E_READ_ONLY    ? "readOnly"
                       : status == OVMIB_E_GEN_ERR      ? "genErr"
                       : status == OVMIB_E_COLUMN_ORDER ? "the agent's answers did not move on"
                       : text                           ? text
                                                        : "failed";
    return std::string(what) + " (" + code + ")";
}

namespace {

// The engine's time-out (at least 3 s) and retries when no option says otherwise.
constexpr DWORD kDefaultTimeoutMs = 5000, kMinTimeoutMs = 3000;
constexpr WORD kDefaultRetries = 3;
// Beyond one message's time-out times its tries, for the engine and the loop to get to us.
constexpr auto kAnswerSlack = std::chrono::seconds(5);
// Reads of one command in flight at a time (the session's window): a silent agent costs one
// time-out for up to this many objects.
constexpr size_t kMaxInFlight = 8;
// The engine ends a column walk after this many rows.
constexpr int kMaxWalkRows = 255;

const char kUsage[] =
    "usage: portwise snmp get [OPTIONS] HOST[:PORT] OBJECT...   objects by name: a scalar as\n"
    "                                                 NAME (sysName), a table column's row as\n"
    "                                                 NAME.INDEX (hrPrinterStatus.1; an index\n"
    "                                                 of several parts: NAME.1.2)\n"
    "       portwise snmp walk [OPTIONS] HOST[:PORT] COLUMN   every row of a table column\n"
    "       options: --timeout MS (at least 3000; 5000), --retries N (3)\n"
    "       portwise snmp community set [1|2|3]       a community, read from standard input:\n"
    "                                                 yours for these commands, or the machine's\n"
    "                                                 administrator (1), user (2) or service (3)\n"
    "                                                 community for the suite's printers\n"
    "       portwise snmp community clear [1|2|3]     back to \"public\", or to the default";

// Index 0: the user's community for these commands; 1 to 3: the machine's communities the SNMP
// engine sends for those indexes (read when it starts).
int setCommunity(bool clear, const std::string& index) {
    bool machine = !index.empty();
    if (machine && index != "1" && index != "2" && index != "3") return fail(kExitUsage, kUsage);
    std::string valueName = machine ? kCommunityValue + index : std::string(kCommunityValue);
    HKEY key;
    if (RegCreateKeyExA(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, kSettingsKey, 0, nullptr,
                        0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return fail(kExitFailed, "cannot open the SNMP settings");
    if (clear) {
        RegDeleteValueA(key, valueName.c_str());
        RegCloseKey(key);
        return kExitOk;
    }
    std::string community, sealed;
    std::getline(std::cin, community);
    if (community.empty() || community.size() > kMaxCommunity) {
        RegCloseKey(key);
        return fail(kExitUsage, "the community must have 1 to 31 characters");
    }
    bool ok = winplat::sealNamed(community, valueName.c_str(), sealed) &&
              RegSetValueExA(key, valueName.c_str(), 0, REG_BINARY,
                             reinterpret_cast<const BYTE*>(sealed.data()),
                             static_cast<DWORD>(sealed.size())) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok ? kExitOk : fail(kExitFailed, "cannot store the community");
}

// One object the command line named: a scalar, or a column's instance with its index values
// (value blocks the engine copies when the request is made).
struct Target {
    std::string text;  // as typed, for the output
    DWORD handle = 0;
    bool instance = false;
    std::vector<std::vector<BYTE>> index;  // an OvMibValue header and its bytes each
    std::string line;                      // what is printed for it
    bool done = false, ok = false;
};

// Whether an object is a table column: the MIB descriptions know its table.
const MibObjectRecord* tableOf(DWORD handle) {
    OIM_OID* oid = OimOidFromHandle(handle);
    if (!oid) return nullptr;
    UINT columnLength = 0;
    const MibObjectRecord* table = OimTableFromOid(oid->count, oimOidIds(oid), &columnLength);
    bool column = table && table->indexList && columnLength == oid->count;
    AuSrvcMemFree(oid);
    return column ? table : nullptr;
}

// "NAME.1.2" for a column of a table indexed by `table`'s components: the index columns' names.
std::string indexHint(const std::string& name, const MibObjectRecord& table) {
    std::string example = name, components;
    for (WORD k = 0; k < table.sizeOrIndexCount; ++k) {
        example += ".1";
        components += (k ? ", " : "") + snmpObjectName(table.indexList[k]);
    }
    return example + " (" + components + ")";
}

std::vector<BYTE> valueBlock(WORD type, const std::vector<DWORD>& bytes, DWORD word = 0) {
    bool whole = type == 0x02 || type == 0x41 || type == 0x42;
    OvMibValue header{type, static_cast<WORD>(whole ? 4 : bytes.size())};
    std::vector<BYTE> block(sizeof header + header.length);
    std::memcpy(block.data(), &header, sizeof header);
    if (whole)
        std::memcpy(block.data() + sizeof header, &word, 4);
    else
        for (size_t i = 0; i < bytes.size(); ++i)
            block[sizeof header + i] = static_cast<BYTE>(bytes[i]);
    return block;
}

// NAME, NAME.0 for a scalar, NAME.INDEX for a column: the index as the sub-identifiers of the
// instance (one for a number, one per byte of an IpAddress or fixed-size string, the length
// first for other strings), split into components as the table's description says. An error
// text when the name is unknown or its instance is not one the object can have.
std::string parseTarget(const std::string& text, Target& target) {
    size_t dot = text.find('.');
    std::string name = text.substr(0, dot),
                rest = dot == std::string::npos ? "" : text.substr(dot + 1);
    const SnmpName* known = snmpNameByText(name);
    if (!known) return "unknown object " + name;
    target.text = text;
    target.handle = known->handle;
    const MibObjectRecord* table = tableOf(known->handle);
    if (!table) {
        if (dot == std::string::npos || rest == "0") return {};
        return name + " is not a table column: name it " + name + " or " + name + ".0";
    }
    if (dot == std::string::npos)
        return name + " is a table column: name a row by its index, as in " +
               indexHint(name, *table);
    std::vector<DWORD> ids;
    for (size_t at = 0; at <= rest.size();) {
        size_t end = std::min(rest.find('.', at), rest.size());
        unsigned long long id = 0;
        std::string part = rest.substr(at, end - at);
        if (part.empty() || part.size() > 10 ||
            part.find_first_not_of("0123456789") != std::string::npos ||
            (id = std::stoull(part)) > 0xFFFFFFFFull)
            return "bad index in " + text + ": numbers 0 to 4294967295 separated by dots";
        ids.push_back(static_cast<DWORD>(id));
        at = end + 1;
    }
    target.instance = true;
    size_t at = 0;
    std::string wrong =
        text + " is not an instance of " + name + ": its index is " + indexHint(name, *table);
    for (WORD k = 0; k < table->sizeOrIndexCount && k < kOvMibMaxIndex; ++k) {
        OIM_INDEX_INFO info{};
        if (OimIndexInfo(table->indexList[k], &info) < 0)
            return "the description of " + name + " has no index types";
        size_t length;
        switch (info.type) {
            case 0x02:
            case 0x41:
            case 0x42:
                if (at >= ids.size()) return wrong;
                target.index.push_back(valueBlock(info.type, {}, ids[at++]));
                continue;
            case 0x40:
                length = 4;
                break;
            case 0x04:
                if (!info.fixedLength && at >= ids.size()) return wrong;
                length = info.fixedLength ? info.fixedLength : ids[at++];
                break;
            default:
                return "the index of " + name + " has a type that cannot be given";
        }
        if (ids.size() - at < length) return wrong;
        std::vector<DWORD> bytes(ids.begin() + at, ids.begin() + at + length);
        if (std::any_of(bytes.begin(), bytes.end(), [](DWORD b) { return b > 255; })) return wrong;
        target.index.push_back(valueBlock(info.type, bytes));
        at += length;
    }
    return at == ids.size() ? std::string() : wrong;
}

// The objects of one command: each read is a request of its own, so that its one completion
// (a value, an agent's error, or a failure without an answer) says it is done.
struct Output;
struct Request {
    Output* out;
    size_t at;
};

// Lives until the engine has stopped: a completion that comes late still finds its request.
struct Output {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Target> targets;
    std::vector<Request> requests;
    size_t finished = 0;
};

void finish(Output& out, size_t at, LONG status, const OvMibValue* value) {
    Target& t = out.targets[at];
    if (t.done) return;
    t.done = true;
    t.ok = status == 0 && value;
    t.line = t.ok ? t.text + " = " + snmpValueText(value)
                  : t.text + ": " + snmpStatusText(status == 0 ? OVMIB_E_INVALID : status);
    ++out.finished;
    out.changed.notify_all();
}

void onObject(const Ovaddr*, DWORD, LONG status, WORD, WORD count, void* results, ULONG_PTR user) {
    auto* r = reinterpret_cast<Request*>(user);
    std::lock_guard guard(r->out->lock);
    auto* objects = static_cast<OvMibObjectValue*>(results);
    finish(*r->out, r->at, status, count ? objects[0].value : nullptr);
}

void onInstance(const Ovaddr*, DWORD, LONG status, WORD, WORD count, void* results,
                ULONG_PTR user) {
    auto* r = reinterpret_cast<Request*>(user);
    std::lock_guard guard(r->out->lock);
    auto* items = static_cast<OvMibTableItem*>(results);
    finish(*r->out, r->at, status, count ? items[0].value : nullptr);
}

// A column walk: its one completion carries every row, or the failure and none. Like Output, it
// lives until the engine has stopped.
struct Walk {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false, failed = false;
};

void printRows(const Ovaddr*, DWORD, LONG status, WORD, WORD count, void* results, ULONG_PTR user) {
    auto* out = reinterpret_cast<Walk*>(user);
    auto* items = static_cast<OvMibTableItem*>(results);
    std::lock_guard guard(out->lock);
    for (WORD i = 0; i < count; ++i) {
        std::string index;
        for (WORD k = 0; k < items[i].indexCount; ++k)
            index += "." + snmpValueText(items[i].index[k]);
        std::printf("%s%s = %s\n", snmpObjectName(items[i].column).c_str(), index.c_str(),
                    snmpValueText(items[i].value).c_str());
    }
    if (status != 0) {
        std::printf("walk: %s\n", snmpStatusText(status).c_str());
        out->failed = true;
    } else if (count >= kMaxWalkRows) {
        std::printf(
            "walk: stopped after %d rows, the most one walk reads; the column may have "
            "more\n",
            kMaxWalkRows);
        out->failed = true;
    }
    out->done = true;
    out->changed.notify_all();
}

// A whole number option's value, within [low, high].
bool numberOption(const std::string& text, unsigned long low, unsigned long high,
                  unsigned long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text.c_str(), &end, 10);
    return !text.empty() && text[0] != '-' && *end == 0 && errno == 0 && value >= low &&
           value <= high;
}

// Reads every target, at most kMaxInFlight at a time, and prints them in the order named. The
// engine completes each within its time-out times its tries; waiting past that (and a margin
// for the hand-over) only guards against a completion that never comes.
bool readTargets(DWORD handle, WORD community, const OvMibConfigRecord& config, Output& out) {
    out.requests.resize(out.targets.size());
    auto bound = std::chrono::milliseconds(config.timeout) * (config.retries + 1) + kAnswerSlack;
    std::unique_lock guard(out.lock);
    for (size_t next = 0; out.finished < out.targets.size();) {
        while (next < out.targets.size() && next - out.finished < kMaxInFlight) {
            Target& t = out.targets[next];
            out.requests[next] = Request{&out, next};
            auto user = reinterpret_cast<ULONG_PTR>(&out.requests[next]);
            OvMibTableItem item{};
            item.column = t.handle;
            item.indexCount = static_cast<WORD>(t.index.size());
            for (size_t k = 0; k < t.index.size(); ++k)
                item.index[k] = reinterpret_cast<OvMibValue*>(t.index[k].data());
            guard.unlock();
            LONG result = t.instance
                              ? OvMibReadTableObjects(handle, community, 1, &item, onInstance, user)
                              : OvMibReadObjects(handle, community, 1, &t.handle, onObject, user);
            guard.lock();
            if (result != 0 && !t.done) {
                t.done = true;
                t.line = t.text + ": the request was refused: " + snmpStatusText(result);
                ++out.finished;
            }
            ++next;
        }
        size_t seen = out.finished;
        if (seen < out.targets.size() &&
            !out.changed.wait_for(guard, bound, [&] { return out.finished != seen; }))
            break;
    }
    bool ok = true;
    for (Target& t : out.targets) {
        if (!t.done) t.line = t.text + ": no completion from the SNMP engine in time";
        std::printf("%s\n", t.line.c_str());
        ok = ok && t.ok;
    }
    return ok;
}

int query(bool walk, const Args& args) {
    OvMibConfigRecord config{kDefaultTimeoutMs, kDefaultRetries};
    size_t at = 1;
    for (; at + 1 < args.size() && args[at].rfind("--", 0) == 0; at += 2) {
        unsigned long value = 0;
        if (args[at] == "--timeout" && numberOption(args[at + 1], 1, 600000, value))
            config.timeout = std::max(static_cast<DWORD>(value), kMinTimeoutMs);
        else if (args[at] == "--retries" && numberOption(args[at + 1], 0, 10, value))
            config.retries = static_cast<WORD>(value);
        else
            return fail(kExitUsage, kUsage);
    }
    if (args.size() < at + 2 || (walk && args.size() != at + 2)) return fail(kExitUsage, kUsage);
    Ovaddr agent;
    WORD port;
    if (!snmpAgentAddress(args[at], agent, port))
        return fail(kExitUsage, "unknown host " + args[at]);
    std::string community = storedSnmpCommunity();
    if (community.empty())
        return fail(kExitFailed, "the stored community cannot be read here; set it again");

    taskrt::setMainContextMode(taskrt::MainContextMode::kOwnThread);  // no loop on this thread
    if (OvMibInitialize() != 0) return fail(kExitFailed, "the SNMP engine does not start");
    // The names are looked up in the MIB descriptions, which the engine has loaded now.
    Output out;
    Walk rows;
    DWORD column = 0;
    std::string bad;
    if (walk) {
        const SnmpName* n = snmpNameByText(args[at + 1]);
        if (!n)
            bad = "unknown object " + args[at + 1];
        else
            column = n->handle;
    } else {
        out.targets.resize(args.size() - at - 1);
        for (size_t i = 0; i < out.targets.size() && bad.empty(); ++i)
            bad = parseTarget(args[at + 1 + i], out.targets[i]);
    }
    if (!bad.empty()) {
        OvMibShutdown();
        return fail(kExitUsage, bad);
    }
    snmpmgr::setAgentPort(port);
    WORD index = 0;
    DWORD handle = 0;
    WORD window =
        static_cast<WORD>(std::min(std::max<size_t>(out.targets.size(), 1), kMaxInFlight));
    LONG result = OvMibConfig(&config);
    if (result == 0) result = OvMibRegisterCommunity(community.c_str(), &index);
    if (result == 0) result = OvMibOpen(0, window, &agent, &handle);
    bool ok = false, answered = true;
    if (result == 0 && walk) {
        result = OvMibReadTableColumn(handle, index, column, printRows,
                                      reinterpret_cast<ULONG_PTR>(&rows));
        // One completion ends the walk; its rows go one message at a time.
        auto bound = (std::chrono::milliseconds(config.timeout) * (config.retries + 1)) *
                         (kMaxWalkRows + 1) +
                     kAnswerSlack;
        std::unique_lock guard(rows.lock);
        if (result == 0) answered = rows.changed.wait_for(guard, bound, [&] { return rows.done; });
        ok = answered && !rows.failed;
        guard.unlock();
    } else if (result == 0) {
        ok = readTargets(handle, index, config, out);
    }
    if (handle) OvMibClose(handle);
    OvMibShutdown();
    std::fflush(stdout);
    if (result != 0) return fail(kExitFailed, "the request was refused: " + snmpStatusText(result));
    if (!answered) return fail(kExitFailed, "no completion from the SNMP engine in time");
    return ok ? kExitOk : kExitFailed;
}

}  // namespace

int runSnmp(const Args& args) {
    if (args.empty()) return fail(kExitUsage, kUsage);
    if (args[0] == "get") return query(false, args);
    if (args[0] == "walk") return query(true, args);
    if (args[0] == "community" && (args.size() == 2 || args.size() == 3) &&
        (args[1] == "set" || args[1] == "clear"))
        return setCommunity(args[1] == "clear", args.size() == 3 ? args[2] : std::string());
    return fail(kExitUsage, kUsage);
}

}  // namespace portwise
