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
#include "snmp/snmpmgr/snmpmgr.h"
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
// The engine's time-out (at least 3 s) and retries when no option says otherwise.
constexpr DWORD kDefaultTimeoutMs = 5000, kMinTimeoutMs = 3000;
constexpr WORD kDefaultRetries = 3;
// Beyond one message's time-out times its tries, for the engine and the loop to get to us.
constexpr auto kAnswerSlack = std::chrono::seconds(5);
// The engine ends a column walk after this many rows.
constexpr int kMaxWalkRows = 255;

const char kUsage[] =
    "usage: portwise snmp get [OPTIONS] HOST[:PORT] OBJECT...   objects by name (sysName,\n"
    "                                                 hrPrinterStatus)\n"
    "       portwise snmp walk [OPTIONS] HOST[:PORT] COLUMN   every row of a table column\n"
    "       options: --timeout MS (at least 3000; 5000), --retries N (3)\n"
    "       portwise snmp community set [1|2|3]       a community, read from standard input:\n"
    "                                                 yours for these commands, or the machine's\n"
    "                                                 administrator (1), user (2) or service (3)\n"
    "                                                 community for the suite's printers\n"
    "       portwise snmp community clear [1|2|3]     back to \"public\", or to the default";

// The user's community, or "public" when none is set; empty when the stored one does not open.
std::string storedCommunity() {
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

// Index 0: the user's community for these commands; 1 to 3: the machine's communities the SNMP
// engine sends for those indexes (read when it starts).
int setCommunity(bool clear, const std::string& index) {
    bool machine = !index.empty();
    if (machine && index != "1" && index != "2" && index != "3") return fail(kExitUsage, kUsage);
    std::string valueName = machine ? kCommunityValue + index : std::string(kCommunityValue);
    HKEY key;
    if (RegCreateKeyExA(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, kSettingsKey, 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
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

// HOST or HOST:PORT ([v6]:PORT for IPv6) as an agent address and a port.
bool agentAddress(const std::string& text, Ovaddr& agent, WORD& port) {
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

std::string objectName(DWORD handle) {
    if (const SnmpName* n = snmpNameByHandle(handle)) return n->name;
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", handle);
    return text;
}

// A value as people read it.
std::string valueText(const OvMibValue* v) {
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

std::string statusText(LONG status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
    const char* what = status == OVMIB_E_TIMEOUT        ? "no answer"
                       : status == OVMIB_E_NO_SUCH_NAME ? "noSuchName"
                       : status == OVMIB_E_AGENT(1)     ? "tooBig"
                       : status == OVMIB_E_AGENT(3)     ? "badValue"
                       : status == OVMIB_E_AGENT(4)     ? "readOnly"
                       : status == OVMIB_E_INVALID      ? "bad answer or genErr"
                       : status == OVMIB_E_COLUMN_ORDER ? "the agent's answers did not move on"
                                                        : "failed";
    return std::string(what) + " (" + code + ")";
}

// What the callbacks print, and what is still to come: the objects not yet reported (a message
// that fails as a whole, without an answer, names none of its objects).
struct Output {
    std::mutex lock;
    std::condition_variable changed;
    std::multiset<DWORD> outstanding;
    size_t completions = 0;
    LONG lastFailure = OVMIB_E_TIMEOUT;  // of a message that named no objects
    bool failed = false;
};

void printObjects(const Ovaddr*, DWORD, LONG status, WORD, WORD count, void* results,
                  ULONG_PTR user) {
    auto* out = reinterpret_cast<Output*>(user);
    auto* objects = static_cast<OvMibObjectValue*>(results);
    std::lock_guard guard(out->lock);
    for (WORD i = 0; i < count; ++i) {
        if (status == 0)
            std::printf("%s = %s\n", objectName(objects[i].object).c_str(),
                        valueText(objects[i].value).c_str());
        else
            std::printf("%s: %s\n", objectName(objects[i].object).c_str(),
                        statusText(status).c_str());
        if (auto it = out->outstanding.find(objects[i].object); it != out->outstanding.end())
            out->outstanding.erase(it);
    }
    if (status != 0) out->failed = true;
    if (status != 0 && count == 0) out->lastFailure = status;
    ++out->completions;
    out->changed.notify_all();
}

void printRows(const Ovaddr*, DWORD, LONG status, WORD, WORD count, void* results, ULONG_PTR user) {
    auto* out = reinterpret_cast<Output*>(user);
    auto* items = static_cast<OvMibTableItem*>(results);
    std::lock_guard guard(out->lock);
    for (WORD i = 0; i < count; ++i) {
        std::string index;
        for (WORD k = 0; k < items[i].indexCount; ++k) index += "." + valueText(items[i].index[k]);
        std::printf("%s%s = %s\n", objectName(items[i].column).c_str(), index.c_str(),
                    valueText(items[i].value).c_str());
    }
    if (status != 0) {
        std::printf("walk: %s\n", statusText(status).c_str());
        out->failed = true;
    } else if (count >= kMaxWalkRows) {
        std::printf("walk: stopped after %d rows, the most one walk reads; the column may have "
                    "more\n",
                    kMaxWalkRows);
        out->failed = true;
    }
    out->outstanding.clear();
    ++out->completions;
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
    if (!agentAddress(args[at], agent, port)) return fail(kExitUsage, "unknown host " + args[at]);
    std::vector<DWORD> objects;
    for (size_t i = at + 1; i < args.size(); ++i) {
        const SnmpName* n = snmpNameByText(args[i]);
        if (!n) return fail(kExitUsage, "unknown object " + args[i]);
        objects.push_back(n->handle);
    }
    std::string community = storedCommunity();
    if (community.empty())
        return fail(kExitFailed, "the stored community cannot be read here; set it again");

    taskrt::setMainContextMode(taskrt::MainContextMode::kOwnThread);  // no loop on this thread
    if (OvMibInitialize() != 0) return fail(kExitFailed, "the SNMP engine does not start");
    snmpmgr::setAgentPort(port);
    WORD index = 0;
    DWORD handle = 0;
    Output out;
    out.outstanding.insert(objects.begin(), objects.end());
    LONG result = OvMibConfig(&config);
    if (result == 0) result = OvMibRegisterCommunity(community.c_str(), &index);
    if (result == 0) result = OvMibOpen(0, 1, &agent, &handle);
    if (result == 0)
        result = walk ? OvMibReadTableColumn(handle, index, objects[0], printRows,
                                             reinterpret_cast<ULONG_PTR>(&out))
                      : OvMibReadObjects(handle, index, static_cast<WORD>(objects.size()),
                                         objects.data(), printObjects,
                                         reinterpret_cast<ULONG_PTR>(&out));
    // Each message completes within its time-out times its tries of the one before it (one is
    // out at a time): wait while completions keep coming, until every object is reported.
    bool answered = true;
    auto messageWait = std::chrono::milliseconds(config.timeout) * (config.retries + 1) +
                       kAnswerSlack;
    if (walk) messageWait *= kMaxWalkRows;  // a walk reports once, at its end
    if (result == 0) {
        std::unique_lock guard(out.lock);
        for (size_t seen = 0; !out.outstanding.empty(); seen = out.completions)
            if (!out.changed.wait_for(guard, messageWait, [&] {
                    return out.outstanding.empty() || out.completions != seen;
                }))
                break;
        answered = out.completions > 0;
        if (!walk)
            for (DWORD object : out.outstanding) {
                std::printf("%s: %s\n", objectName(object).c_str(),
                            statusText(out.lastFailure).c_str());
                out.failed = true;
            }
    }
    if (handle) OvMibClose(handle);
    OvMibShutdown();
    std::fflush(stdout);
    if (result != 0) return fail(kExitFailed, "the request was refused: " + statusText(result));
    if (!answered) return fail(kExitFailed, "no answer in time");
    return out.failed ? kExitFailed : kExitOk;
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
