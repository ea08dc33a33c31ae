// "portwise snmp" against snmpd: objects by their names, a column walk, errors shown plainly, and
// the community taken from the user's sealed setting, never stored in the clear; the machine's
// communities 1 to 3, set the same way, are what the engine sends for those indexes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_helpers.h"
#include "child_process.h"
#include "needs.h"
#include "snmp/snmpmgr/snmp_message.h"
#include "snmp/snmpmgr/snmpmgr.h"
#include "snmpd_peer.h"
#include "test_home.h"
#include "udp_peer.h"
#include "win/errors.h"
#include "win/registry.h"

namespace {

using snmp_peers::communityName;
using snmp_peers::loopbackAgent;

namespace fs = std::filesystem;
using testing_support::runProgram;

constexpr const char* kCommunity = "not-public-9";

// snmpd with a script serving hrPrinterEntry (row 1: status idle), hrPartitionEntry (the label
// of device 1's partition 2, an index of two parts) and the level of device 1's supply 1.
std::string tableScript(const std::string& folder) {
    std::string script = folder + "/tables.sh";
    testing_support::writeFile(script, R"(#!/bin/sh
[ "$1" = -g ] || exit 0
case "$2" in
.1.3.6.1.2.1.25.3.5.1.1.1) echo "$2"; echo integer; echo 3 ;;
.1.3.6.1.2.1.25.3.7.1.2.1.2) echo "$2"; echo string; echo "partition 1.2" ;;
.1.3.6.1.2.1.43.11.1.1.9.1.1) echo "$2"; echo integer; echo 400 ;;
esac
exit 0
)");
    fs::permissions(script, fs::perms::owner_all);
    return "pass .1.3.6.1.2.1.43.11.1.1.9 /bin/sh " + script +
           "\npass .1.3.6.1.2.1.25.3.5.1 /bin/sh " + script +
           "\npass .1.3.6.1.2.1.25.3.7.1 /bin/sh " + script + "\n";
}

TEST(SnmpCommand, ReadsAndWalksWithTheStoredCommunity) {
    testing_support::TempHome home;
    snmp_peers::Snmpd snmpd(home.path(), kCommunity, tableScript(home.path()),
                            std::string(snmp_peers::Snmpd::kModulesLeftOut) + ",hr_partition");
    if (!snmpd.running()) SKIP_OUTSIDE_CI("snmpd (package snmpd)");
    std::string agent = "127.0.0.1:" + std::to_string(snmpd.port());

    auto set =
        runProgram("portwise", {"snmp", "community", "set"}, {}, std::string(kCommunity) + "\n");
    ASSERT_EQ(set.exitCode, 0) << set.err;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
        if (!entry.is_regular_file() || entry.path().filename() == "snmpd.conf") continue;
        EXPECT_EQ(testing_support::readFile(entry.path()).find(kCommunity), std::string::npos)
            << entry.path() << " holds the community in the clear";
    }

    // Scalars with or without ".0", rows of columns by their index values; a row the agent
    // does not have fails by itself.
    auto get = runProgram(
        "portwise", {"snmp", "get", agent, "sysName", "hrPrinterStatus.1", "hrPartitionLabel.1.2",
                     "prtMarkerSuppliesLevel.1.1", "sysName.0", "hrPrinterStatus.2"});
    EXPECT_EQ(get.exitCode, 1) << get.err;  // one object failed
    std::string sysName = std::string("\"") + snmp_peers::Snmpd::kSysName + "\"";
    EXPECT_EQ(get.out, "sysName = " + sysName +
                           "\n"
                           "hrPrinterStatus.1 = 3\n"
                           "hrPartitionLabel.1.2 = \"partition 1.2\"\n"
                           "prtMarkerSuppliesLevel.1.1 = 400\n"
                           "sysName.0 = " +
                           sysName +
                           "\n"
                           "hrPrinterStatus.2: noSuchName (0x80040002)\n");

    auto walk = runProgram("portwise", {"snmp", "walk", agent, "ifDescr"});
    EXPECT_EQ(walk.exitCode, 0) << walk.err;
    EXPECT_NE(walk.out.find("ifDescr.1 = \"lo\""), std::string::npos) << walk.out;
}

// Names the command refuses before it asks the agent anything: a column needs the index of a
// row, a scalar has none, and an index has the parts and numbers its table's description gives.
TEST(SnmpCommand, RefusesInstancesTheObjectCannotHave) {
    testing_support::TempHome home;
    snmp_peers::UdpPeer agent;
    ASSERT_TRUE(agent.bound());
    std::string host = "127.0.0.1:" + std::to_string(agent.port());
    const struct {
        const char* name;
        const char* says;
    } kCases[] = {
        {"hrPrinterStatus",
         "hrPrinterStatus is a table column: name a row by its index, as in hrPrinterStatus.1 "
         "(hrDeviceIndex)"},
        {"hrPartitionLabel", "as in hrPartitionLabel.1.1 (hrDeviceIndex, hrPartitionIndex)"},
        {"hrPartitionLabel.1", "hrPartitionLabel.1 is not an instance of hrPartitionLabel"},
        {"hrPrinterStatus.1.1", "hrPrinterStatus.1.1 is not an instance of hrPrinterStatus"},
        {"hrPrinterStatus.", "bad index in hrPrinterStatus."},
        {"hrPrinterStatus.x", "bad index in hrPrinterStatus.x"},
        {"hrPrinterStatus.4294967296", "bad index in hrPrinterStatus.4294967296"},
        {"sysName.1", "sysName is not a table column: name it sysName or sysName.0"},
        {"noSuchObject.1", "unknown object noSuchObject"},
    };
    for (const auto& c : kCases) {
        auto get = runProgram("portwise", {"snmp", "get", host, "sysName", c.name});
        EXPECT_EQ(get.exitCode, 2) << c.name;
        EXPECT_NE(get.err.find(c.says), std::string::npos) << c.name << ": " << get.err;
        EXPECT_EQ(get.out, "") << c.name;
    }
    EXPECT_EQ(agent.receive(0), "") << "a refused name sends nothing";
}

// snmpd serving hrDeviceEntry through a script: hrDeviceDescr with rows numbered far above 16
// bits (a Linux host's devices start at 196608, the device type << 16), up to the largest an
// index of type INTEGER can be; hrDeviceType from an agent that loops (every GetNext answers row
// 1 again); hrDeviceErrors with 300 rows, more than one walk reads.
class SnmpWalk : public ::testing::Test {
protected:
    void SetUp() override {
        std::string script = home.path() + "/devices.sh";
        testing_support::writeFile(script, R"(#!/bin/sh
entry=.1.3.6.1.2.1.25.3.2.1
case "$2" in
$entry.2|$entry.2.*) column=2 ;;
$entry.3|$entry.3.*) column=3 ;;
$entry.6|$entry.6.*) column=6 ;;
*) exit 0 ;;
esac
base=$entry.$column
rest=${2#$base}; rest=${rest#.}; rest=${rest%%.*}; [ -z "$rest" ] && rest=0
answer() {
    echo "$base.$1"
    case $column in
    2) echo integer; echo 1 ;;
    3) echo string; echo "device $1" ;;
    6) echo counter; echo "$1" ;;
    esac
    exit 0
}
case $column in
2) rows=1 ;;
3) rows="196608 262145 2147483647" ;;
6) rows=$(seq 300) ;;
esac
for r in $rows; do
    if [ "$1" = -g ]; then [ "$2" = "$base.$r" ] && answer "$r"
    elif [ "$column" = 2 ] || [ "$r" -gt "$rest" ]; then answer "$r"; fi
done
exit 0
)");
        fs::permissions(script, fs::perms::owner_all);
        snmpd = std::make_unique<snmp_peers::Snmpd>(
            home.path(), kCommunity, "pass .1.3.6.1.2.1.25.3.2.1 /bin/sh " + script + "\n");
        if (!snmpd->running()) SKIP_OUTSIDE_CI("snmpd (package snmpd)");
        agent = "127.0.0.1:" + std::to_string(snmpd->port());
        auto set = runProgram("portwise", {"snmp", "community", "set"}, {},
                              std::string(kCommunity) + "\n");
        ASSERT_EQ(set.exitCode, 0) << set.err;
    }

    testing_support::TempHome home;
    std::unique_ptr<snmp_peers::Snmpd> snmpd;
    std::string agent;
};

TEST_F(SnmpWalk, ReadsRowsNumberedFarAbove16Bits) {
    auto walk = runProgram("portwise", {"snmp", "walk", agent, "hrDeviceDescr"});
    EXPECT_EQ(walk.exitCode, 0) << walk.err;
    for (const char* row : {"196608", "262145", "2147483647"})
        EXPECT_NE(walk.out.find(std::string("hrDeviceDescr.") + row + " = \"device " + row + "\""),
                  std::string::npos)
            << walk.out;
}

// A loop ends the walk with its error and no rows; a column longer than a walk reads is
// reported cut, with the rows it read.
TEST_F(SnmpWalk, EndsAtALoopingAgentAndSaysWhenAColumnWasCut) {
    auto loop = runProgram("portwise", {"snmp", "walk", agent, "hrDeviceType"});
    EXPECT_EQ(loop.exitCode, 1) << loop.out;
    EXPECT_NE(loop.out.find("walk: the agent's answers did not move on (0x800400FD)"),
              std::string::npos)
        << loop.out;
    EXPECT_EQ(loop.out.find("hrDeviceType.1 ="), std::string::npos) << loop.out;

    auto cut = runProgram("portwise", {"snmp", "walk", agent, "hrDeviceErrors"});
    EXPECT_EQ(cut.exitCode, 1) << cut.err;
    EXPECT_NE(cut.out.find("hrDeviceErrors.255 = 255"), std::string::npos) << cut.out;
    EXPECT_EQ(cut.out.find("hrDeviceErrors.256 ="), std::string::npos) << cut.out;
    EXPECT_NE(cut.out.find("walk: stopped after 255 rows"), std::string::npos) << cut.out;
}

struct Answer {
    std::mutex lock;
    std::condition_variable came;
    bool done = false;
    LONG status = 0;
};

void onAnswer(const Ovaddr*, DWORD, LONG status, WORD, WORD, void*, ULONG_PTR user) {
    auto* answer = reinterpret_cast<Answer*>(user);
    std::lock_guard guard(answer->lock);
    answer->done = true;
    answer->status = status;
    answer->came.notify_all();
}


TEST(SnmpCommand, MachineCommunitiesAreSealedSettingsTheEngineSends) {
    constexpr const char* kAdministrator = "admin-secret-7";
    testing_support::TempHome home;
    snmp_peers::Snmpd snmpd(home.path(), kAdministrator);
    if (!snmpd.running()) SKIP_OUTSIDE_CI("snmpd (package snmpd)");

    auto set = runProgram("portwise", {"snmp", "community", "set", "1"}, {},
                          std::string(kAdministrator) + "\n");
    ASSERT_EQ(set.exitCode, 0) << set.err;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
        if (!entry.is_regular_file() || entry.path().filename() == "snmpd.conf") continue;
        EXPECT_EQ(testing_support::readFile(entry.path()).find(kAdministrator), std::string::npos)
            << entry.path() << " holds the community in the clear";
    }
    EXPECT_EQ(runProgram("portwise", {"snmp", "community", "set", "4"}, {}, "x\n").exitCode, 2);
    // A stored community that does not open with this machine's key.
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Portwise\\Snmp", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const BYTE garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(RegSetValueExA(key, "Community3", 0, REG_BINARY, garbage, sizeof garbage),
              ERROR_SUCCESS);
    RegCloseKey(key);

    ASSERT_TRUE(taskrt::setMainContextMode(taskrt::MainContextMode::kOwnThread));
    ASSERT_EQ(OvMibInitialize(), 0);
    EXPECT_EQ(communityName(1), kAdministrator);
    EXPECT_EQ(communityName(2), "mirt_guest");  // unset: the default
    EXPECT_EQ(communityName(3), "error " + std::to_string(OVMIB_E_COMMUNITY_UNKNOWN));
    snmpmgr::setAgentPort(static_cast<WORD>(snmpd.port()));
    Ovaddr agent = loopbackAgent();
    DWORD handle = 0;
    ASSERT_EQ(OvMibOpen(0, 1, &agent, &handle), 0);
    constexpr DWORD kSysName = 0x00040004;
    Answer answer;
    ASSERT_EQ(
        OvMibReadObjects(handle, 1, 1, &kSysName, onAnswer, reinterpret_cast<ULONG_PTR>(&answer)),
        0);
    {
        std::unique_lock guard(answer.lock);
        ASSERT_TRUE(
            answer.came.wait_for(guard, std::chrono::seconds(30), [&] { return answer.done; }));
        EXPECT_EQ(answer.status, 0) << "snmpd knows only the administrator community";
    }
    EXPECT_EQ(OvMibReadObjects(handle, 3, 1, &kSysName, onAnswer, 0), OVMIB_E_COMMUNITY_INDEX);
    EXPECT_EQ(OvMibClose(handle), 0);
    EXPECT_EQ(OvMibShutdown(), 0);

    ASSERT_EQ(runProgram("portwise", {"snmp", "community", "clear", "1"}).exitCode, 0);
    ASSERT_EQ(OvMibInitialize(), 0);
    EXPECT_EQ(communityName(1), "mirt_keeper");
    EXPECT_EQ(OvMibShutdown(), 0);
    taskrt::setMainContextMode(taskrt::MainContextMode::kCallerThread);
}

// A scripted agent: it answers every request with its names, each bound to the text "v", but
// for what `Kind` says: never its first request, never anything, or every request with names
// it was not asked (an answer the engine cannot use).
class ScriptedAgent {
public:
    enum class Kind { FirstLost, Silent, WrongNames };
    explicit ScriptedAgent(Kind kind) : kind_(kind), thread_([this] { serve(); }) {}
    ~ScriptedAgent() {
        stop_ = true;
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(peer_.port()); }
    int received() const { return received_; }
    // When the first request came (the command's start and the engine's do not count).
    std::chrono::steady_clock::time_point firstRequest() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(first_.load()));
    }

private:
    void serve() {
        using namespace snmpmgr;
        DecodedMessage request;
        for (bool first = true; !stop_;) {
            std::string in = peer_.receive(100);
            if (in.empty()) continue;
            if (received_++ == 0)
                first_ = std::chrono::steady_clock::now().time_since_epoch().count();
            if (decodeMessage(reinterpret_cast<const uint8_t*>(in.data()), in.size(), request) !=
                DecodeResult::Ok)
                continue;
            if (kind_ == Kind::Silent || (kind_ == Kind::FirstLost && first)) {
                first = false;
                continue;
            }
            uint8_t area[kVarbindAreaSize], out[2048];
            ber::Writer varbinds(area, sizeof area), message(out, sizeof out);
            for (const DecodedVarbind& vb : request.varbinds()) {
                std::vector<uint32_t> oid(vb.oid, vb.oid + vb.oidCount);
                if (kind_ == Kind::WrongNames) oid.push_back(7);
                encodeVarbind(varbinds, oid.data(), oid.size(), ber::kOctetString,
                              reinterpret_cast<const uint8_t*>("v"), 1);
            }
            PduHeader pdu;
            pdu.type = kGetResponse;
            pdu.requestId = request.requestId;
            if (encodeMessage(message, "public", pdu, varbinds.data(), varbinds.size()))
                peer_.answer(std::string(reinterpret_cast<const char*>(out), message.size()));
        }
    }

    Kind kind_;
    snmp_peers::UdpPeer peer_;
    std::atomic<bool> stop_{false};
    std::atomic<int> received_{0};
    std::atomic<std::chrono::steady_clock::rep> first_{0};
    std::thread thread_;  // last: it starts once the socket is there
};

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(SnmpCommand, AMessageWithoutAnswerDoesNotEndTheWaitForTheOthers) {
    testing_support::TempHome home;
    ScriptedAgent agent(ScriptedAgent::Kind::FirstLost);
    // More names than one message of 160 bytes carries, and more than are read at a time.
    std::vector<std::string> args{"snmp",      "get", "--timeout",    "3000",
                                  "--retries", "0",   agent.address()};
    constexpr size_t kObjects = 14;
    for (size_t i = 0; i < kObjects; ++i) args.push_back(i % 2 ? "sysName" : "sysLocation");
    auto get = runProgram("portwise", args);
    EXPECT_EQ(get.exitCode, 1) << get.err;
    size_t answered = countOf(get.out, " = \"v\""),
           lost = countOf(get.out, ": no answer (0x800400FF)");
    EXPECT_GT(answered, 0u) << get.out;
    EXPECT_GT(lost, 0u) << get.out;
    EXPECT_EQ(answered + lost, kObjects) << get.out;

    EXPECT_EQ(runProgram("portwise", {"snmp", "get", "--timeout", "soon", "127.0.0.1", "sysName"})
                  .exitCode,
              2);
}

// The command ends when the engine's completions say every object is done: a silent agent after
// the engine's time-out times its tries (however many objects are asked), an answer the engine
// cannot use at once; counted from the first request the agent got.
TEST(SnmpCommand, EndsWhenTheEngineIsDone) {
    using Kind = ScriptedAgent::Kind;
    using std::chrono::milliseconds;
    const struct {
        Kind kind;
        std::vector<std::string> names;
        const char* says;
        milliseconds atLeast, atMost;
        int datagrams;
    } kCases[] = {
        {Kind::Silent,
         {"sysName"},
         ": no answer (0x800400FF)",
         milliseconds(6000),
         milliseconds(7000),
         2},
        {Kind::Silent,
         {"sysName", "sysLocation", "hrPrinterStatus.1"},
         ": no answer (0x800400FF)",
         milliseconds(6000),
         milliseconds(7000),
         6},
        {Kind::WrongNames,
         {"sysName"},
         ": the agent answered other objects than were asked (0x800400FC)",
         milliseconds(0),
         milliseconds(1000),
         1},
        {Kind::WrongNames,
         {"sysName", "hrPrinterStatus.1"},
         ": the agent answered other objects than were asked (0x800400FC)",
         milliseconds(0),
         milliseconds(1000),
         2},
    };
    for (const auto& c : kCases) {
        testing_support::TempHome home;
        ScriptedAgent agent(c.kind);
        std::vector<std::string> args{"snmp",      "get", "--timeout",    "3000",
                                      "--retries", "1",   agent.address()};
        args.insert(args.end(), c.names.begin(), c.names.end());
        auto get = runProgram("portwise", args);
        auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() -
                                                             agent.firstRequest());
        std::string expected;
        for (const std::string& name : c.names) expected += name + c.says + "\n";
        EXPECT_EQ(get.exitCode, 1) << get.err;
        EXPECT_EQ(get.out, expected);
        EXPECT_GE(took, c.atLeast) << c.names.size() << " names";
        EXPECT_LE(took, c.atMost) << c.names.size() << " names";
        EXPECT_EQ(agent.received(), c.datagrams) << c.names.size() << " names";
    }
}

}  // namespace
