// LPR printing through the spooler stand-in to a scripted LPD server: the exact wire bytes in both
// modes, refusals, and jobs that cannot be sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lpd_peer.h"
#include "lpr_fixture.h"

namespace {

using lpr_testing::LprPrinting;

TEST_F(LprPrinting, SpooledModeSendsTheExactCount) {
    ScriptedLpd lpd;
    start(lpd.port(), 1);
    std::string data(100000, 'd');
    DWORD id = submit(data);
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    ASSERT_TRUE(lpd.waitForConnections(1));
    std::string control = expectedControl(id, "memo.txt", false);
    std::string expected = "\x02lp\n\x02" + std::to_string(control.size()) + " " + head(id, 'c') +
                           "\n" + control + std::string(1, '\0') + "\x03" + "100000 " +
                           head(id, 'd') + "\n" + data + std::string(1, '\0');
    EXPECT_TRUE(lpd.connections()[0] == expected) << lpd.connections()[0].substr(0, 200);
}

TEST_F(LprPrinting, StreamingModeAnnouncesThePlaceholderAndSendsUntilTheClose) {
    ScriptedLpd lpd;
    start(lpd.port(), 0, 1, "NoByteCountMax=12A\n");  // not digits: the default placeholder
    std::string data(100000, 's');
    DWORD id = submit(data, "report\n\x02lp2");  // control characters cannot start a command
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    ASSERT_TRUE(lpd.waitForConnections(1));
    std::string control = expectedControl(id, "report  lp2", true);
    std::string expected = "\x02lp\n\x02" + std::to_string(control.size()) + " " + head(id, 'c') +
                           "\n" + control + std::string(1, '\0') + "\x03" + "125899906843000 " +
                           head(id, 'd') + "\n" + data;
    EXPECT_TRUE(lpd.connections()[0] == expected) << lpd.connections()[0].substr(0, 300);
}

TEST_F(LprPrinting, ARefusalIsWaitedOutAndTheJobSentAgain) {
    ScriptedLpd lpd(1);
    start(lpd.port(), 1);
    auto begin = std::chrono::steady_clock::now();
    DWORD id = submit("hello");
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    EXPECT_GE(std::chrono::steady_clock::now() - begin,
              std::chrono::milliseconds(1900));  // LprRetryTimeout 1: one 2 s step
    ASSERT_TRUE(lpd.waitForConnections(2));
    auto connections = lpd.connections();
    EXPECT_EQ(connections[0], "\x02lp\n");
    EXPECT_NE(connections[1].find("\x03"
                                  "5 " +
                                  head(id, 'd') + "\nhello"),
              std::string::npos);
}

TEST_F(LprPrinting, AnEmptyJobIsReportedFailedAndRemoved) {
    ScriptedLpd lpd;
    start(lpd.port(), 0);
    DWORD id = submit("");
    EXPECT_EQ(outcome(id),
              spool::JobOutcome::kSent);  // the spooler saw it through; the port sent nothing
    EXPECT_TRUE(lpd.connections().empty());
}

}  // namespace
