// "portwise snmp" against snmpd: objects by their names, a column walk, errors shown plainly, and
// the community taken from the user's sealed setting, never stored in the clear.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "needs.h"
#include "snmpd_peer.h"
#include "test_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::runProgram;

constexpr const char* kCommunity = "not-public-9";

TEST(SnmpCommand, ReadsAndWalksWithTheStoredCommunity) {
    testing_support::TempHome home;
    snmp_peers::Snmpd snmpd(home.path(), kCommunity);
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

    auto get = runProgram("portwise", {"snmp", "get", agent, "sysName", "hrPrinterStatus"});
    EXPECT_EQ(get.exitCode, 1) << get.err;  // one object failed
    EXPECT_NE(get.out.find(std::string("sysName = \"") + snmp_peers::Snmpd::kSysName + "\""),
              std::string::npos)
        << get.out;
    EXPECT_NE(get.out.find("hrPrinterStatus: noSuchName (0x80040002)"), std::string::npos)
        << get.out;

    auto walk = runProgram("portwise", {"snmp", "walk", agent, "ifDescr"});
    EXPECT_EQ(walk.exitCode, 0) << walk.err;
    EXPECT_NE(walk.out.find("ifDescr.1 = \"lo\""), std::string::npos) << walk.out;

    auto unknown = runProgram("portwise", {"snmp", "get", agent, "noSuchObject"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("unknown object noSuchObject"), std::string::npos);
}

}  // namespace
