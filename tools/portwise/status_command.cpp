// "portwise status": a printer's state through the property handler (printer and device status,
// the detected error state, the maker's state) and, where the printer serves the Printer MIB and
// its description is installed, supply levels and alerts read through the SNMP engine; with
// --watch the handler repeats the round every S seconds and only what changed is printed.
//
// Everything runs on this thread: it is the SNMP side's main context and pumps its messages, so
// the handler's and the engine's callbacks come here in turn and nothing is locked.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "oimhost/oimhost.h"
#include "printer_words.h"
#include "snmp/prophub/prophub.h"
#include "snmp/snmpmgr/snmpmgr.h"
#include "snmp_agent.h"
#include "snmp_names.h"

namespace portwise {
namespace {

const char kUsage[] =
    "usage: portwise status HOST[:PORT] [--watch S]   the printer's state, supplies and alerts;\n"
    "                                                 --watch S: every S seconds (1 to 3600),\n"
    "                                                 what changed";

// The default channel's result for a column walk that returned no rows, and the community
// indexes it sends (the table's first three).
constexpr LONG kChannelNoRows = static_cast<LONG>(0x8012000Bu);
constexpr WORD kChannelCommunities = 3;

constexpr DWORD kProperties[] = {OVPH_PROP_DEVICE_STATUS, OVPH_PROP_PRINTER_STATUS,
                                 OVPH_PROP_ERROR_STATE, OVPH_PROP_PRODUCT_TYPE};

// ---- the Printer MIB's columns, as far as the installed descriptions know them ----

struct Column {
    const char* key;
    const char* name;
    DWORD handle = 0;
};

// The columns whose names and descriptions are installed (the Printer MIB's description is a
// plug-in of its own).
std::vector<Column> printerMibColumns() {
    std::vector<Column> columns{
        {"supplyDescription", "prtMarkerSuppliesDescription"},
        {"supplyCapacity", "prtMarkerSuppliesMaxCapacity"},
        {"supplyLevel", "prtMarkerSuppliesLevel"},
        {"alertSeverity", "prtAlertSeverityLevel"},
        {"alertCode", "prtAlertCode"},
        {"alertDescription", "prtAlertDescription"},
    };
    std::vector<Column> known;
    for (Column& c : columns) {
        const SnmpName* n = snmpNameByText(c.name);
        OIM_OID* oid = n ? OimOidFromHandle(n->handle) : nullptr;
        if (!oid) continue;
        AuSrvcMemFree(oid);
        c.handle = n->handle;
        known.push_back(c);
    }
    return known;
}

std::string rowKey(const OvMibTableItem& item) {
    std::string key;
    for (WORD k = 0; k < item.indexCount; ++k) {
        const OvMibValue* v = item.index[k];
        LONG n = 0;
        if (v && v->length == 4) std::memcpy(&n, ovMibValueBytes(v), 4);
        key += (k ? "." : "") + std::to_string(n);
    }
    return key;
}

// ---- one round's view: ordered lines of "what: value" ----

using View = std::vector<std::pair<std::string, std::string>>;

// What one round read: the properties in words (and the numbers the summary is made of), the
// Printer MIB's rows by column and row index, and whether a read found nothing answering.
struct Round {
    bool noAnswer = false;
    std::map<DWORD, std::string> properties;
    LONG device = 0, printer = 0;
    BYTE octet = 0;
    bool haveDevice = false, havePrinter = false, haveOctet = false;
    std::map<std::string, std::map<std::string, std::string>> rows;  // column key -> row -> text
    std::map<std::string, std::map<std::string, LONG>> numbers;
};

struct Status {
    std::string host;
    OVPH_HANDLE printer = nullptr;
    OVPH_REQUEST request = nullptr;
    DWORD snmp = 0;  // our own session, for the Printer MIB's columns
    WORD community = 0;
    bool watch = false;
    bool mibStarted = false;
    std::vector<Column> columns;

    Round reading;  // filled by the handler's callbacks
    Round walking;  // a round the handler completed, while its Printer MIB columns are walked
    bool walkBusy = false;
    size_t nextColumn = 0;

    // What was shown last.
    bool shown = false, silent = false;
    View last;
    int exitCode = kExitOk;
};

// A read that failed: not served by the printer, or the engine's, handler's or channel's
// result.
std::string failureText(LONG status) {
    if (status == OVMIB_E_NO_SUCH_NAME || status == kChannelNoRows) return "not served";
    DWORD facility = static_cast<DWORD>(status) & 0xFFFF0000u;
    if (facility != 0x80110000u && facility != 0x80120000u) return snmpStatusText(status);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
    return std::string(prophub::errorText(status)) + " (" + code + ")";
}

// Once until the printer answers again.
void sayNoAnswer(Status& s) {
    if (!s.silent) std::printf("no answer from %s\n", s.host.c_str());
    std::fflush(stdout);
    s.silent = true;
    s.exitCode = kExitFailed;
    if (!s.watch) PostQuitMessage(s.exitCode);
}

void onProperty(OVPH_HANDLE object, DWORD property, LONG status, ULONG_PTR user) {
    auto& s = *reinterpret_cast<Status*>(user);
    Round& r = s.reading;
    if (status < 0) {
        r.properties[property] = failureText(status);
        // Nothing answers: say so now, not after the round's other reads have timed out too.
        if (status == OVMIB_E_TIMEOUT && !r.noAnswer) {
            r.noAnswer = true;
            sayNoAnswer(s);
        }
        return;
    }
    OvPhRequestItem item{property, 0, 0};
    WORD count = 0;
    const void* data = nullptr;
    LONG read = OvPhReadProperty(object, &item, &count, &data);
    if (read < 0 || !data) {
        r.properties[property] = failureText(read);
        return;
    }
    if (property == OVPH_PROP_PRODUCT_TYPE) {
        LONG v;
        std::memcpy(&v, data, sizeof v);
        r.properties[property] = std::to_string(v);
        return;
    }
    // The first row the printer serves (a printer is one device).
    for (WORD i = 0; i < count; ++i) {
        if (property == OVPH_PROP_ERROR_STATE) {
            OvPhOctetRow row;
            std::memcpy(&row, static_cast<const BYTE*>(data) + i * sizeof row, sizeof row);
            if (!row.present) continue;
            r.octet = static_cast<BYTE>(row.value & 0xFF);
            r.haveOctet = true;
            r.properties[property] = errorStateText(r.octet);
            return;
        }
        OvPhIntegerRow row;
        std::memcpy(&row, static_cast<const BYTE*>(data) + i * sizeof row, sizeof row);
        if (!row.present) continue;
        if (property == OVPH_PROP_DEVICE_STATUS) {
            r.device = row.value;
            r.haveDevice = true;
            r.properties[property] = deviceStatusText(row.value);
        } else {
            r.printer = row.value;
            r.havePrinter = true;
            r.properties[property] = printerStatusText(row.value);
        }
        return;
    }
    r.properties[property] = "no row";
}

View viewOf(const Round& r) {
    View v;
    auto property = [&](DWORD id) {
        auto it = r.properties.find(id);
        return it == r.properties.end() ? std::string("not read") : it->second;
    };
    v.emplace_back("printer status", property(OVPH_PROP_PRINTER_STATUS));
    v.emplace_back("device status", property(OVPH_PROP_DEVICE_STATUS));
    v.emplace_back("detected errors", property(OVPH_PROP_ERROR_STATE));
    if (r.haveDevice)
        v.emplace_back("summary", summaryText(r.device, r.havePrinter ? r.printer : 0,
                                              r.haveOctet ? r.octet : 0));
    v.emplace_back("private MIB state", property(OVPH_PROP_PRODUCT_TYPE));
    auto rowsOf = [&](const char* key) -> const std::map<std::string, std::string>& {
        static const std::map<std::string, std::string> kNone;
        auto it = r.rows.find(key);
        return it == r.rows.end() ? kNone : it->second;
    };
    auto numberOf = [&](const char* key, const std::string& row, LONG& n) {
        auto column = r.numbers.find(key);
        if (column == r.numbers.end()) return false;
        auto it = column->second.find(row);
        if (it == column->second.end()) return false;
        n = it->second;
        return true;
    };
    // Supplies by the rows that have a level; alerts by the rows that have a severity, code or
    // description.
    for (const auto& [row, text] : rowsOf("supplyLevel")) {
        LONG level = 0, capacity = 0;
        if (!numberOf("supplyLevel", row, level)) continue;
        bool hasCapacity = numberOf("supplyCapacity", row, capacity);
        auto name = rowsOf("supplyDescription").find(row);
        std::string what = "supply " + row;
        if (name != rowsOf("supplyDescription").end()) what += " " + name->second;
        v.emplace_back(what, levelText(level, capacity, hasCapacity));
    }
    std::map<std::string, bool> alerts;
    for (const char* key : {"alertSeverity", "alertCode", "alertDescription"})
        for (const auto& entry : rowsOf(key)) alerts[entry.first] = true;
    for (const auto& [row, unused] : alerts) {
        std::string text;
        LONG n = 0;
        if (numberOf("alertSeverity", row, n)) text = severityText(n);
        if (numberOf("alertCode", row, n))
            text += (text.empty() ? "" : ", ") + std::string("code ") + std::to_string(n);
        auto d = rowsOf("alertDescription").find(row);
        if (d != rowsOf("alertDescription").end()) text += (text.empty() ? "" : ": ") + d->second;
        v.emplace_back("alert " + row, text);
    }
    return v;
}

// The whole view the first time and after a silence, else what changed, in the order of the
// view, and what went away after it.
void show(Status& s, const Round& r) {
    if (r.noAnswer) {
        sayNoAnswer(s);
        return;
    }
    View now = viewOf(r);
    if (!s.shown || s.silent) {
        for (const auto& [what, value] : now) std::printf("%s: %s\n", what.c_str(), value.c_str());
    } else {
        for (const auto& [what, value] : now) {
            auto before = std::find_if(s.last.begin(), s.last.end(),
                                       [&](const auto& line) { return line.first == what; });
            if (before == s.last.end())
                std::printf("%s: %s (new)\n", what.c_str(), value.c_str());
            else if (before->second != value)
                std::printf("%s: %s -> %s\n", what.c_str(), before->second.c_str(), value.c_str());
        }
        for (const auto& [what, value] : s.last)
            if (std::none_of(now.begin(), now.end(),
                             [&](const auto& line) { return line.first == what; }))
                std::printf("%s: gone\n", what.c_str());
    }
    std::fflush(stdout);
    s.shown = true;
    s.silent = false;
    s.exitCode = kExitOk;
    s.last = std::move(now);
    if (!s.watch) PostQuitMessage(s.exitCode);
}

void walkNext(Status& s);

void onColumn(const Ovaddr*, DWORD, LONG status, WORD, WORD count, void* results, ULONG_PTR user) {
    auto& s = *reinterpret_cast<Status*>(user);
    const Column& c = s.columns[s.nextColumn++];
    auto* items = static_cast<OvMibTableItem*>(results);
    for (WORD i = 0; status == 0 && i < count; ++i) {
        const OvMibValue* v = items[i].value;
        std::string key = rowKey(items[i]);
        s.walking.rows[c.key][key] = snmpValueText(v);
        if (v && v->length == 4 && v->type != 0x04) {
            LONG n;
            std::memcpy(&n, ovMibValueBytes(v), 4);
            s.walking.numbers[c.key][key] = n;
        }
    }
    if (status == OVMIB_E_TIMEOUT) {  // the printer stopped answering: the rest would too
        s.walking.noAnswer = true;
        s.nextColumn = s.columns.size();
    }
    walkNext(s);
}

// The Printer MIB's columns one walk after the other (a session walks one at a time), then the
// round is shown.
void walkNext(Status& s) {
    while (s.nextColumn < s.columns.size()) {
        if (OvMibReadTableColumn(s.snmp, s.community, s.columns[s.nextColumn].handle, onColumn,
                                 reinterpret_cast<ULONG_PTR>(&s)) == 0)
            return;
        ++s.nextColumn;
    }
    s.walkBusy = false;
    show(s, s.walking);
}

// The end of the handler's round. A round that ends while the one before still walks its
// columns (a slow printer and a short interval) is dropped: the next brings the same again.
void onRound(OVPH_HANDLE, BOOL, ULONG_PTR user) {
    auto& s = *reinterpret_cast<Status*>(user);
    Round done = std::move(s.reading);
    s.reading = Round{};
    if (s.walkBusy) return;
    s.walking = std::move(done);
    if (s.walking.noAnswer || !s.snmp) {
        show(s, s.walking);
        return;
    }
    s.walkBusy = true;
    s.nextColumn = 0;
    walkNext(s);
}

bool intervalOption(const std::string& text, DWORD& seconds) {
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != 0 || errno != 0 || value < 1 || value > 3600)
        return false;
    seconds = static_cast<DWORD>(value);
    return true;
}

}  // namespace

int runStatus(const Args& args) {
    std::string host;
    DWORD interval = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--watch") {
            if (i + 1 == args.size() || !intervalOption(args[++i], interval))
                return fail(kExitUsage, "--watch takes seconds, 1 to 3600");
        } else if (looksLikeOption(args[i])) {
            return unknownOption(args[i], "status");
        } else if (host.empty()) {
            host = args[i];
        } else {
            return fail(kExitUsage, kUsage);
        }
    }
    if (host.empty()) return fail(kExitUsage, kUsage);
    Ovaddr printer;
    WORD port;
    if (!snmpAgentAddress(host, printer, port)) return fail(kExitUsage, "unknown host " + host);
    if (printer.family != AUSRVC_AF_INET)
        return fail(kExitUsage, "the property handler reaches printers over IPv4 only");
    std::string community = storedSnmpCommunity();
    if (community.empty())
        return fail(kExitFailed, "the stored community cannot be read here; set it again");

    // This thread is the main context: it pumps the messages every callback comes in.
    taskrt::setMainContextMode(taskrt::MainContextMode::kCallerThread);
    LONG result = OvPhInitialize();
    if (result != 0)
        return fail(kExitFailed, std::string("the property handler does not start: ") +
                                     prophub::errorText(result));
    Status s;
    s.host = host;
    s.watch = interval != 0;
    snmpmgr::setAgentPort(port);
    result = OvPhRegisterCommunity(community.c_str(), &s.community);
    if (result == 0 && s.community >= kChannelCommunities) {
        OvPhShutdown();
        return fail(kExitFailed,
                    "the property handler sends only \"public\" and the machine's communities 1 "
                    "and 2, and your stored community is none of them (portwise snmp community "
                    "clear, or set 1 or 2 as root)");
    }
    const WORD channel = kOvPhDefaultChannel;
    if (result == 0) result = OvPhCreate(&printer, s.community, 1, &channel, &s.printer);
    // The Printer MIB's supplies and alerts, where its description is installed.
    if (result == 0) s.columns = printerMibColumns();
    if (result == 0 && !s.columns.empty()) {
        s.mibStarted = OvMibInitialize() == 0;
        if (!s.mibStarted || OvMibOpen(0, 1, &printer, &s.snmp) != 0) s.snmp = 0;
    }
    if (result == 0)
        result = OvPhReqUpdateProperties(
            s.printer, OVPH_MODE_FORCE_READ | (s.watch ? OVPH_MODE_PERIODIC : 0),
            static_cast<WORD>(std::size(kProperties)), kProperties, interval * 1000, onProperty,
            onRound, reinterpret_cast<ULONG_PTR>(&s), &s.request);
    int code = kExitFailed;
    if (result >= 0) {
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
        code = s.exitCode;
    }
    if (s.request && s.watch) OvPhStopUpdateProperties(s.printer, s.request);
    if (s.printer) OvPhDestroy(s.printer);
    if (s.snmp) OvMibClose(s.snmp);
    if (s.mibStarted) OvMibShutdown();
    OvPhShutdown();
    if (result < 0)
        return fail(kExitFailed,
                    std::string("the printer cannot be asked: ") + prophub::errorText(result));
    return code;
}

}  // namespace portwise
