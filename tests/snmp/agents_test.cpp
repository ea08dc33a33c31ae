// The engine and "portwise snmp" against two real agents that serve a printer: net-snmp's snmpd
// (its own hrDeviceTable, with the recorded printer's hrPrinterTable, Printer MIB and 300-row
// hrSWRunName served through pass_persist) and snmpsim serving the recorded printer walk
// (tests/snmp/snmpsim/printer.snmprec). Every case runs against both.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_helpers.h"
#include "child_process.h"
#include "needs.h"
#include "snmp/snmpmgr/snmpmgr.h"
#include "snmpd_peer.h"
#include "snmpsim_peer.h"
#include "test_home.h"

namespace {

using snmp_peers::loopbackAgent;

using testing_support::runProgram;

// Objects of our descriptions: MIB-II, Host Resources, the Printer MIB, and one of the maker's
// MIB that neither agent serves.
constexpr DWORD sysContact = 0x00040003, sysName = 0x00040004, sysLocation = 0x00040005,
                sysDescr = 0x0004000A, hrDeviceType = 0x00020012, hrDeviceDescr = 0x00020013,
                hrPrinterStatus = 0x0002001D, hrPrinterDetectedErrorState = 0x0002001E,
                prtMarkerSuppliesDescription = 0x002B0034, prtMarkerSuppliesLevel = 0x002B0037,
                prtConsoleDisplayBufferText = 0x002B003A, prtAlertCode = 0x002B0042,
                prtAlertDescription = 0x002B0043, kDeviceName = 0x10000001;
const char kHrDeviceEntry[] = ".1.3.6.1.2.1.25.3.2.1";

// A walk of 255 rows with one request out at a time, and every retry, ends well within it.
constexpr auto kCompletionWait = std::chrono::seconds(60);

struct Row {
    std::vector<DWORD> index;
    std::string value;  // as snmpwalk -Oq prints it
    bool operator==(const Row&) const = default;
};
void PrintTo(const Row& row, std::ostream* out) {
    for (DWORD id : row.index) *out << "." << id;
    *out << " " << row.value;
}

struct Completion {
    LONG status = 0;
    std::vector<DWORD> objects;
    std::vector<Row> rows;
};

struct Collector {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Completion> done;
    bool waitFor(size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, kCompletionWait, [&] { return done.size() >= count; });
    }
};

// A value as snmpwalk -On -Oq -Ot prints it.
std::string valueText(const OvMibValue* v) {
    if (!v) return "(none)";
    const BYTE* bytes = ovMibValueBytes(v);
    DWORD word = 0;
    if (v->length == 4) std::memcpy(&word, bytes, 4);
    switch (v->type) {
        case 0x02:
            return std::to_string(static_cast<int32_t>(word));
        case 0x41:
        case 0x42:
        case 0x43:
            return std::to_string(word);
        case 0x06: {
            std::string text;
            for (WORD i = 0; i + 4 <= v->length; i += 4) {
                DWORD id;
                std::memcpy(&id, bytes + i, 4);
                text += "." + std::to_string(id);
            }
            return text;
        }
        default:
            return "\"" + std::string(reinterpret_cast<const char*>(bytes), v->length) + "\"";
    }
}

void onObjects(const Ovaddr*, DWORD, LONG status, WORD, WORD count, void* results, ULONG_PTR user) {
    Completion c{status, {}, {}};
    auto* objects = static_cast<OvMibObjectValue*>(results);
    for (WORD i = 0; i < count; ++i) {
        c.objects.push_back(objects[i].object);
        c.rows.push_back({{}, valueText(objects[i].value)});
    }
    auto* collector = reinterpret_cast<Collector*>(user);
    std::lock_guard guard(collector->lock);
    collector->done.push_back(std::move(c));
    collector->changed.notify_all();
}

void onRows(const Ovaddr*, DWORD, LONG status, WORD, WORD count, void* results, ULONG_PTR user) {
    Completion c{status, {}, {}};
    auto* items = static_cast<OvMibTableItem*>(results);
    for (WORD i = 0; i < count; ++i) {
        Row row{{}, valueText(items[i].value)};
        for (WORD k = 0; k < items[i].indexCount; ++k) {
            DWORD v = 0;
            std::memcpy(&v, ovMibValueBytes(items[i].index[k]), 4);
            row.index.push_back(v);
        }
        c.objects.push_back(items[i].column);
        c.rows.push_back(std::move(row));
    }
    auto* collector = reinterpret_cast<Collector*>(user);
    std::lock_guard guard(collector->lock);
    collector->done.push_back(std::move(c));
    collector->changed.notify_all();
}

// The rows net-snmp's own client walks under `column` (".1.3..."), each index after it as its
// sub-identifiers.
std::vector<Row> snmpwalkRows(int port, const std::string& community, const std::string& column) {
    auto walk = runProgram("/usr/bin/snmpwalk", {"-v1", "-c", community, "-On", "-Oq", "-Ot",
                                                 "127.0.0.1:" + std::to_string(port), column});
    EXPECT_EQ(walk.exitCode, 0) << walk.err;
    std::vector<Row> rows;
    std::istringstream lines(walk.out);
    for (std::string line; std::getline(lines, line);) {
        size_t space = line.find(' ');
        if (line.rfind(column + ".", 0) != 0 || space == std::string::npos) continue;
        Row row{{}, line.substr(space + 1)};
        std::istringstream index(line.substr(column.size() + 1, space - column.size() - 1));
        for (std::string id; std::getline(index, id, '.');) row.index.push_back(std::stoul(id));
        rows.push_back(std::move(row));
    }
    return rows;
}


enum class AgentKind { kSnmpd, kSnmpsim };
void PrintTo(AgentKind kind, std::ostream* out) {
    *out << (kind == AgentKind::kSnmpd ? "snmpd" : "snmpsim");
}

std::string agentName(const testing::TestParamInfo<AgentKind>& info) {
    return info.param == AgentKind::kSnmpd ? "snmpd" : "snmpsim";
}

// One of the two agents, started for the test, and the engine with its callbacks on a main
// context of the runtime's own.
class AgainstBothAgents : public ::testing::TestWithParam<AgentKind> {
protected:
    void SetUp() override {
        if (GetParam() == AgentKind::kSnmpd) {
            // The record's rows of a subtree, through pass_persist.
            auto serve = [](const std::string& subtree) {
                return "pass_persist " + subtree + " /usr/bin/python3 " + PORTWISE_SNMPREC_PASS +
                       " " + PORTWISE_SNMPSIM_RECORDS + "/printer.snmprec " + subtree + "\n";
            };
            snmpd = std::make_unique<snmp_peers::Snmpd>(
                home.path(), "public",
                "dontLogTCPWrappersConnects yes\n" + serve(".1.3.6.1.2.1.43") +
                    serve(".1.3.6.1.2.1.25.3.5") + serve(".1.3.6.1.2.1.25.4.2.1.2"),
                // its own hrDeviceTable (processors, interfaces); no hrPrinterTable or
                // hrSWRunTable of its own
                "-smux,hr_print,hr_disk,hr_filesys,hr_swrun");
            if (!snmpd->running()) SKIP_OUTSIDE_CI("snmpd (package snmpd)");
            port = snmpd->port();
        } else {
            snmpsim = std::make_unique<snmp_peers::Snmpsim>();
            if (!snmpsim->running()) SKIP_OUTSIDE_CI("snmpsimd (package snmpsim)");
            port = snmpsim->port();
        }
        ASSERT_TRUE(taskrt::setMainContextMode(taskrt::MainContextMode::kOwnThread));
        ASSERT_EQ(OvMibInitialize(), 0);
        engineStarted = true;
        snmpmgr::setAgentPort(static_cast<WORD>(port));
        Ovaddr agent = loopbackAgent();
        ASSERT_EQ(OvMibOpen(0, 1, &agent, &handle), 0);
    }
    void TearDown() override {
        if (!engineStarted) return;
        if (handle) {
            EXPECT_EQ(OvMibClose(handle), 0);
        }
        EXPECT_EQ(OvMibShutdown(), 0);
        taskrt::setMainContextMode(taskrt::MainContextMode::kCallerThread);
    }

    // One column walk's completion.
    Completion walk(DWORD column) {
        Collector collector;
        LONG result = OvMibReadTableColumn(handle, 0, column, onRows,
                                           reinterpret_cast<ULONG_PTR>(&collector));
        EXPECT_EQ(result, 0);
        if (result != 0) return Completion{result, {}, {}};
        EXPECT_TRUE(collector.waitFor(1));
        std::lock_guard guard(collector.lock);
        return collector.done.empty() ? Completion{-1, {}, {}} : collector.done[0];
    }
    std::string agentAddress() const { return "127.0.0.1:" + std::to_string(port); }

    testing_support::TempHome home;
    std::unique_ptr<snmp_peers::Snmpd> snmpd;
    std::unique_ptr<snmp_peers::Snmpsim> snmpsim;
    int port = 0;
    bool engineStarted = false;
    DWORD handle = 0;
};

// hrDeviceTable walked whole, as net-snmp's snmpwalk walks it: snmpd's own rows of this machine
// (processors from 196608, interfaces from 262145) and the recorded printer's. snmpd's rows follow
// the machine's interfaces, so the engine's walk counts only between two snmpwalks that agree.
TEST_P(AgainstBothAgents, DeviceTableIsWalkedWholeAsSnmpwalkWalksIt) {
    constexpr int kTries = 3;
    for (auto [column, arc] : {std::pair{hrDeviceDescr, ".3"}, std::pair{hrDeviceType, ".2"}}) {
        SCOPED_TRACE(arc);
        std::string oid = kHrDeviceEntry + std::string(arc);
        std::vector<Row> expected;
        Completion c;
        for (int tries = 0; tries < kTries; ++tries) {
            expected = snmpwalkRows(port, "public", oid);
            c = walk(column);
            if (snmpwalkRows(port, "public", oid) == expected) break;
        }
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(c.status, 0);
        ASSERT_EQ(c.rows.size(), expected.size());
        bool above16Bits = false;
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(c.rows[i].index, expected[i].index) << "row " << i;
            EXPECT_EQ(c.rows[i].value, expected[i].value) << "row " << i;
            above16Bits = above16Bits || expected[i].index.at(0) > 0xFFFF;
        }
        EXPECT_TRUE(above16Bits) << "rows numbered as a real agent numbers them";
    }
}

// hrSWRunName has 300 rows: the walk reads 255 of them and portwise says that it stopped there.
TEST_P(AgainstBothAgents, ColumnOfThreeHundredRowsIsReportedCutAt255) {
    auto cut = runProgram("portwise", {"snmp", "walk", agentAddress(), "hrSWRunName"});
    EXPECT_EQ(cut.exitCode, 1) << cut.err;
    EXPECT_NE(cut.out.find("hrSWRunName.1 = \"task1\"\n"), std::string::npos) << cut.out;
    EXPECT_NE(cut.out.find("hrSWRunName.255 = \"task255\"\n"), std::string::npos) << cut.out;
    EXPECT_EQ(cut.out.find("hrSWRunName.256 ="), std::string::npos) << cut.out;
    EXPECT_NE(cut.out.find("walk: stopped after 255 rows"), std::string::npos) << cut.out;
}

// The printer's supplies, alerts and console through the Printer MIB description: every row
// with both index values, the printer's hrDeviceIndex and the table's own.
TEST_P(AgainstBothAgents, PrinterSuppliesAndAlertsAreReadThroughThePrinterDescription) {
    struct Case {
        DWORD column;
        std::vector<Row> rows;
    } cases[] = {
        {prtMarkerSuppliesLevel,
         {{{1, 1}, "15"}, {{1, 2}, "62"}, {{1, 3}, "-3"}, {{1, 4}, "81234"}}},
        {prtMarkerSuppliesDescription,
         {{{1, 1}, "\"Black toner cartridge\""},
          {{1, 2}, "\"Imaging drum\""},
          {{1, 3}, "\"Waste toner box\""},
          {{1, 4}, "\"Fuser\""}}},
        {prtAlertCode, {{{1, 3}, "1104"}, {{1, 7}, "801"}}},
        {prtAlertDescription,
         {{{1, 3}, "\"Black toner low\""}, {{1, 7}, "\"Manual feed tray missing\""}}},
        {prtConsoleDisplayBufferText, {{{1, 1}, "\"Ready\""}, {{1, 2}, "\"Toner low\""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "column 0x" << std::hex << c.column);
        Completion done = walk(c.column);
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(done.rows, c.rows);
        EXPECT_EQ(done.objects, std::vector<DWORD>(c.rows.size(), c.column));
    }
    auto names = runProgram("portwise", {"snmp", "walk", agentAddress(), "prtMarkerSuppliesLevel"});
    EXPECT_EQ(names.exitCode, 0) << names.err;
    EXPECT_EQ(names.out,
              "prtMarkerSuppliesLevel.1.1 = 15\nprtMarkerSuppliesLevel.1.2 = 62\n"
              "prtMarkerSuppliesLevel.1.3 = -3\nprtMarkerSuppliesLevel.1.4 = 81234\n");
}

// The printer's state by its row, as the status monitor reads it: idle, with low toner and a tray
// missing.
TEST_P(AgainstBothAgents, PrinterStateIsReadByItsRow) {
    DWORD row = 1;
    std::vector<BYTE> block(sizeof(OvMibValue) + 4);
    auto* index = reinterpret_cast<OvMibValue*>(block.data());
    index->type = 0x02;
    index->length = 4;
    std::memcpy(ovMibValueBytes(index), &row, 4);
    OvMibTableItem items[2]{};
    for (auto [item, column] : {std::pair{&items[0], hrPrinterStatus},
                                std::pair{&items[1], hrPrinterDetectedErrorState}}) {
        item->column = column;
        item->indexCount = 1;
        item->index[0] = index;
    }
    Collector collector;
    ASSERT_EQ(
        OvMibReadTableObjects(handle, 0, 2, items, onRows, reinterpret_cast<ULONG_PTR>(&collector)),
        0);
    ASSERT_TRUE(collector.waitFor(1));
    std::lock_guard guard(collector.lock);
    const Completion& c = collector.done[0];
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.objects, (std::vector<DWORD>{hrPrinterStatus, hrPrinterDetectedErrorState}));
    // idle (3); lowToner (0x20 of the first octet), inputTrayMissing (0x40 of the second)
    EXPECT_EQ(c.rows, (std::vector<Row>{{{1}, "3"}, {{1}, "\" @\""}}));
}

// An agent's error on one object of a message fails that object alone: the message is split
// and the others are read.
TEST_P(AgainstBothAgents, AnObjectTheAgentLacksFailsAloneInASplitMessage) {
    Collector collector;
    const DWORD objects[] = {sysName, sysContact, kDeviceName, sysLocation, sysDescr};
    ASSERT_EQ(
        OvMibReadObjects(handle, 0, 5, objects, onObjects, reinterpret_cast<ULONG_PTR>(&collector)),
        0);
    ASSERT_TRUE(collector.waitFor(5));
    std::lock_guard guard(collector.lock);
    std::map<DWORD, LONG> status;
    std::map<DWORD, std::string> values;
    for (const Completion& c : collector.done) {
        ASSERT_EQ(c.objects.size(), 1u) << "each object completes by itself";
        status[c.objects[0]] = c.status;
        values[c.objects[0]] = c.rows[0].value;
    }
    EXPECT_EQ(status, (std::map<DWORD, LONG>{{sysName, 0},
                                             {sysContact, 0},
                                             {kDeviceName, OVMIB_E_NO_SUCH_NAME},
                                             {sysLocation, 0},
                                             {sysDescr, 0}}));
    std::string name = snmpd ? snmp_peers::Snmpd::kSysName : snmp_peers::Snmpsim::kSysName;
    EXPECT_EQ(values[sysName], "\"" + name + "\"");
    EXPECT_EQ(values[sysContact], "\"nobody\"");
    EXPECT_EQ(values[sysLocation], "\"loopback\"");
}

INSTANTIATE_TEST_SUITE_P(Printer, AgainstBothAgents,
                         ::testing::Values(AgentKind::kSnmpd, AgentKind::kSnmpsim), agentName);

// snmpsim's error variation answers a GetNext that reaches its row with the OID asked for and a
// NULL (and no error status): the walk ends there with its error and no rows.
TEST(AgainstSnmpsim, AWalkIntoAnAnswerThatDoesNotMoveOnEndsWithItsError) {
    testing_support::TempHome home;
    snmp_peers::Snmpsim snmpsim;
    if (!snmpsim.running()) SKIP_OUTSIDE_CI("snmpsimd (package snmpsim)");
    ASSERT_TRUE(taskrt::setMainContextMode(taskrt::MainContextMode::kOwnThread));
    ASSERT_EQ(OvMibInitialize(), 0);
    WORD looping = 0;
    ASSERT_EQ(OvMibRegisterCommunity(snmp_peers::Snmpsim::kLoopingCommunity, &looping), 0);
    snmpmgr::setAgentPort(static_cast<WORD>(snmpsim.port()));
    Ovaddr agent = loopbackAgent();
    DWORD handle = 0;
    ASSERT_EQ(OvMibOpen(0, 1, &agent, &handle), 0);
    Collector collector;
    ASSERT_EQ(OvMibReadTableColumn(handle, looping, prtConsoleDisplayBufferText, onRows,
                                   reinterpret_cast<ULONG_PTR>(&collector)),
              0);
    ASSERT_TRUE(collector.waitFor(1));
    {
        std::lock_guard guard(collector.lock);
        EXPECT_EQ(collector.done[0].status, OVMIB_E_COLUMN_ORDER);
        EXPECT_TRUE(collector.done[0].rows.empty());
    }
    EXPECT_NE(snmpsim.log().find("reporting generror for 1.3.6.1.2.1.43.16.5.1.2.1.2"),
              std::string::npos)
        << snmpsim.log();
    EXPECT_EQ(OvMibClose(handle), 0);
    EXPECT_EQ(OvMibShutdown(), 0);
    taskrt::setMainContextMode(taskrt::MainContextMode::kCallerThread);
}

}  // namespace
