// "portwise status" against snmpd serving a printer through a persistent script whose values the
// test changes while the command watches, and against a port where nothing listens.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "needs.h"
#include "snmpd_peer.h"
#include "snmpsim_peer.h"
#include "test_home.h"
#include "udp_peer.h"

namespace {

namespace fs = std::filesystem;
using testing_support::runProgram;

// The subtrees the script serves: hrDeviceEntry, hrPrinterEntry, the maker's MIB and the Printer
// MIB.
const char* const kSubtrees[] = {".1.3.6.1.2.1.25.3.2.1", ".1.3.6.1.2.1.25.3.5.1",
                                 ".1.3.6.1.4.1.32473", ".1.3.6.1.2.1.43"};

// Answers snmpd's get and getnext from a file of lines "get OID OID TYPE VALUE" and
// "next ASKED OID TYPE VALUE", read again for every question.
const char kScript[] = R"(#!/bin/sh
values="$1"
while read -r cmd; do
    case "$cmd" in
    PING) echo PONG ;;
    get|getnext)
        read -r oid
        key=get; [ "$cmd" = getnext ] && key=next
        answer=$(awk -v k="$key" -v o="$oid" '$1 == k && $2 == o { print $3; print $4;
            $1 = $2 = $3 = $4 = ""; sub(/^ +/, ""); print; exit }' "$values")
        if [ -n "$answer" ]; then echo "$answer"; else echo NONE; fi ;;
    set) read -r oid; read -r value; echo not-writable ;;
    *) exit 0 ;;
    esac
done
)";

struct Value {
    std::string oid, type, value;
};

std::vector<unsigned long> idsOf(const std::string& oid) {
    std::vector<unsigned long> ids;
    std::istringstream in(oid.substr(1));
    for (std::string part; std::getline(in, part, '.');) ids.push_back(std::stoul(part));
    return ids;
}

std::string subtreeOf(const std::string& oid) {
    for (const char* s : kSubtrees)
        if (oid.rfind(std::string(s) + ".", 0) == 0) return s;
    return {};
}

// Writes the answers for `values` at once (a rename): get for each OID, and getnext for each
// OID and each prefix of one down to its subtree's, with the next OID of the same subtree.
void serve(const std::string& file, std::vector<Value> values) {
    std::sort(values.begin(), values.end(),
              [](const Value& a, const Value& b) { return idsOf(a.oid) < idsOf(b.oid); });
    std::string text;
    std::vector<std::string> asked;
    for (const Value& v : values) {
        text += "get " + v.oid + " " + v.oid + " " + v.type + " " + v.value + "\n";
        std::string subtree = subtreeOf(v.oid);
        if (subtree.empty()) ADD_FAILURE() << v.oid << " is outside the subtrees served";
        for (std::string p = v.oid; !subtree.empty() && p.size() >= subtree.size();
             p = p.substr(0, p.rfind('.')))
            asked.push_back(p);
    }
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    for (const std::string& a : asked)
        for (const Value& v : values)
            if (subtreeOf(v.oid) == subtreeOf(a + ".0") && idsOf(v.oid) > idsOf(a)) {
                text += "next " + a + " " + v.oid + " " + v.type + " " + v.value + "\n";
                break;
            }
    testing_support::writeFile(file + ".new", text);
    fs::rename(file + ".new", file);
}

// A printer of the Host Resources MIB (one device, running) with the maker's state 1.
std::vector<Value> printer(const std::string& printerStatus, const std::string& errors) {
    return {
        {".1.3.6.1.2.1.25.3.2.1.5.1", "integer", "2"},
        {".1.3.6.1.2.1.25.3.5.1.1.1", "integer", printerStatus},
        {".1.3.6.1.2.1.25.3.5.1.2.1", "octet", errors},
        {".1.3.6.1.4.1.32473.1.1.1.3.0", "integer", "1"},
    };
}

// The Printer MIB's supplies of that printer (toner at `tonerLevel` of 1000, waste toner with
// some room left) and one alert.
std::vector<Value> supplies(const std::string& tonerLevel) {
    return {
        {".1.3.6.1.2.1.43.11.1.1.6.1.1", "string", "black toner"},
        {".1.3.6.1.2.1.43.11.1.1.6.1.2", "string", "waste toner"},
        {".1.3.6.1.2.1.43.11.1.1.8.1.1", "integer", "1000"},
        {".1.3.6.1.2.1.43.11.1.1.8.1.2", "integer", "-2"},
        {".1.3.6.1.2.1.43.11.1.1.9.1.1", "integer", tonerLevel},
        {".1.3.6.1.2.1.43.11.1.1.9.1.2", "integer", "-3"},
        {".1.3.6.1.2.1.43.18.1.1.2.1.1", "integer", "4"},
        {".1.3.6.1.2.1.43.18.1.1.7.1.1", "integer", "1104"},
        {".1.3.6.1.2.1.43.18.1.1.8.1.1", "string", "toner low"},
    };
}

std::vector<Value> operator+(std::vector<Value> a, const std::vector<Value>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class StatusCommand : public ::testing::Test {
protected:
    void SetUp() override {
        std::string script = home.path() + "/printer.sh";
        values = home.path() + "/values";
        testing_support::writeFile(script, kScript);
        fs::permissions(script, fs::perms::owner_all);
        serve(values, printer("3", "00") + supplies("400"));
        std::string config;
        for (const char* s : kSubtrees)
            config += std::string("pass_persist ") + s + " /bin/sh " + script + " " + values + "\n";
        snmpd = std::make_unique<snmp_peers::Snmpd>(home.path(), "public", config);
        if (!snmpd->running()) SKIP_OUTSIDE_CI("snmpd (package snmpd)");
        host = "127.0.0.1:" + std::to_string(snmpd->port());
    }

    testing_support::TempHome home;
    std::unique_ptr<snmp_peers::Snmpd> snmpd;
    std::string values, host;
};

const char kFirstView[] =
    "printer status: idle (3)\n"
    "device status: running (2)\n"
    "detected errors: none\n"
    "summary: ready\n"
    "private MIB state: 1\n"
    "supply 1.1 \"black toner\": 40% (400 of 1000)\n"
    "supply 1.2 \"waste toner\": some left\n"
    "alert 1.1: warning, code 1104: \"toner low\"\n";

TEST_F(StatusCommand, ShowsThePrintersStateSuppliesAndAlerts) {
    auto status = runProgram("portwise", {"status", host});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_EQ(status.out, kFirstView);

    // Jammed and out of paper; a printer without the Printer MIB shows no supplies.
    serve(values, printer("4", "44 00"));
    status = runProgram("portwise", {"status", host});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_EQ(status.out,
              "printer status: printing (4)\n"
              "device status: running (2)\n"
              "detected errors: noPaper, jammed\n"
              "summary: printing\n"
              "private MIB state: 1\n");
}

// The second agent: snmpsim serving a recorded printer that warns of low toner, with four
// supplies and two alerts, and none of the maker's objects. Its device table numbers rows as a
// host does (1, then 196608 and up); the device status is read all the same, from the first row.
TEST(StatusCommandRecorded, ShowsTheRecordedPrinter) {
    testing_support::TempHome home;
    snmp_peers::Snmpsim snmpsim;
    if (!snmpsim.running()) SKIP_OUTSIDE_CI("snmpsimd (package snmpsim)");
    auto status = runProgram("portwise", {"status", "127.0.0.1:" + std::to_string(snmpsim.port())});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_EQ(status.out,
              "printer status: idle (3)\n"
              "device status: warning (3)\n"
              "detected errors: lowToner\n"
              "summary: toner low\n"
              "private MIB state: not served\n"
              "supply 1.1 \"Black toner cartridge\": 15% (15 of 100)\n"
              "supply 1.2 \"Imaging drum\": 62% (62 of 100)\n"
              "supply 1.3 \"Waste toner box\": some left\n"
              "supply 1.4 \"Fuser\": 81% (81234 of 100000)\n"
              "alert 1.3: warning, code 1104: \"Black toner low\"\n"
              "alert 1.7: warning, code 801: \"Manual feed tray missing\"\n");
}

// Each round that changes something prints only that, as "what: before -> now"; a printer
// that falls silent is reported once.
TEST_F(StatusCommand, WatchShowsWhatChanged) {
    testing_support::Child watch(testing_support::binFolder() + "/portwise",
                                 {"status", host, "--watch", "1"});
    std::string first;
    for (size_t lines = 0; lines < 8; ++lines) first += watch.readLine(15000) + "\n";
    EXPECT_EQ(first, kFirstView);

    serve(values, printer("4", "40 00") + supplies("350"));
    std::vector<std::string> changes;
    for (std::string line; changes.size() < 4 && !(line = watch.readLine(15000)).empty();)
        changes.push_back(line);
    EXPECT_EQ(changes, (std::vector<std::string>{
                           "printer status: idle (3) -> printing (4)",
                           "detected errors: none -> noPaper",
                           "summary: ready -> printing",
                           "supply 1.1 \"black toner\": 40% (400 of 1000) -> 35% (350 of 1000)",
                       }));
    // Rounds without a change print nothing.
    EXPECT_EQ(watch.readLine(2500), "");
    // A printer that stops answering: said once its reads time out (3 s, 2 tries) and a second,
    // after at most one interval.
    snmpd.reset();
    auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(watch.readLine(10000), "no answer from " + host);
    EXPECT_LE(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(8000));
    watch.kill(SIGTERM);
    watch.wait();
}

// Where nothing listens the command says so within the engine's time-out (3 s, 2 tries) and a
// second; watching, it says so once and goes on.
TEST(StatusCommandSilent, SaysNoAnswerWhereNothingListens) {
    testing_support::TempHome home;
    int port;
    {
        snmp_peers::UdpPeer closed;
        port = closed.port();
    }
    std::string host = "127.0.0.1:" + std::to_string(port);
    auto start = std::chrono::steady_clock::now();
    auto status = runProgram("portwise", {"status", host});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status.exitCode, 1) << status.err;
    EXPECT_EQ(status.out, "no answer from " + host + "\n");
    EXPECT_LE(took, std::chrono::milliseconds(7000));

    testing_support::Child watch(testing_support::binFolder() + "/portwise",
                                 {"status", host, "--watch", "1"});
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(watch.readLine(10000), "no answer from " + host);
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7000));
    EXPECT_EQ(watch.readLine(8000), "") << "said once";
    watch.kill(SIGTERM);
    EXPECT_EQ(watch.wait(), -SIGTERM) << "still watching";
}

TEST(StatusCommandSilent, RefusesBadArguments) {
    testing_support::TempHome home;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status"},
             {"status", "127.0.0.1", "--watch"},
             {"status", "127.0.0.1", "--watch", "0"},
             {"status", "127.0.0.1", "--watch", "3601"},
             {"status", "127.0.0.1", "--watch", "soon"},
             {"status", "127.0.0.1", "--every", "1"},
             {"status", "127.0.0.1", "127.0.0.2"},
         }) {
        auto status = runProgram("portwise", args);
        EXPECT_EQ(status.exitCode, 2) << args.back();
        EXPECT_EQ(status.out, "") << args.back();
    }
    // The property channel sends "public" and the machine's communities 1 and 2 only.
    ASSERT_EQ(runProgram("portwise", {"snmp", "community", "set"}, {}, "not-public-9\n").exitCode,
              0);
    auto status = runProgram("portwise", {"status", "127.0.0.1"});
    EXPECT_EQ(status.exitCode, 1);
    EXPECT_NE(status.err.find("your stored community is none of them"), std::string::npos)
        << status.err;
}

}  // namespace
