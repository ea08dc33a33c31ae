// LPR printing through the spooler stand-in to a scripted LPD server: the exact wire bytes in both
// modes, refusals, and jobs that cannot be sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "lpd_peer.h"
#include "lpr_fixture.h"
#include "needs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using lpr_testing::LprPrinting;
using testing_support::Child;

// The numbers of the 2052 messages the status view shows until the job's 2053.
std::vector<std::string> blocksSeen(Child& watch) {
    std::vector<std::string> blocks;
    for (std::string line = watch.readLine(); !line.empty(); line = watch.readLine()) {
        if (line.rfind("2052 ", 0) == 0) blocks.push_back(line.substr(line.find(": ") + 2));
        if (line.rfind("2053 ", 0) == 0) break;
    }
    return blocks;
}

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

TEST_F(LprPrinting, LongDocumentNamesAreCutForTheControlFile) {
    ScriptedLpd lpd;
    start(lpd.port(), 1);
    std::string document(150, 'n');
    DWORD id = submit("x", document.c_str());
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    ASSERT_TRUE(lpd.waitForConnections(1));
    std::string wire = lpd.connections()[0];
    EXPECT_NE(wire.find("\nJ" + std::string(99, 'n') + "\n"), std::string::npos);
    EXPECT_NE(wire.find("\nN" + std::string(131, 'n') + "\n"), std::string::npos);
}

TEST_F(LprPrinting, ARefusalIsWaitedOutAndTheJobSentAgain) {
    ScriptedLpd lpd(1);
    announceViewer();
    start(lpd.port(), 1);
    Child watch("portwise", {"watch"});
    ASSERT_EQ(watch.readLine(), "watching");
    auto begin = std::chrono::steady_clock::now();
    DWORD id = submit("hello");
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    EXPECT_GE(std::chrono::steady_clock::now() - begin,
              std::chrono::milliseconds(1900));  // LprRetryTimeout 1: one 2 s step
    ASSERT_TRUE(lpd.waitForConnections(2));
    auto connections = lpd.connections();
    EXPECT_EQ(connections[0], "\x02lp\n");
    std::vector<std::string> seen;
    for (std::string line = watch.readLine(); !line.empty() && seen.size() < 8;
         line = watch.readLine()) {
        seen.push_back(line.substr(0, 4));
        if (seen.back() == "2053") break;
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), "2059"),
              seen.end());  // waiting after the refusal
    EXPECT_NE(connections[1].find("\x03"
                                  "5 " +
                                  head(id, 'd') + "\nhello"),
              std::string::npos);
}

// An unanswered command is waited for RetryCount + 1 times; then the user, who chooses to go on,
// gets the job sent again on a new connection. (With RetryInfinity the wait would go on.)
TEST_F(LprPrinting, AnUnansweredCommandRunsTheRetryRules) {
    ScriptedLpd lpd;
    lpd.stallFirst(1);
    commandTimeout = 1;
    retryInfinity = 0;
    answerPrompts("no");
    start(lpd.port(), 1);
    auto begin = std::chrono::steady_clock::now();
    DWORD id = submit("late");
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
    ASSERT_TRUE(lpd.waitForConnections(2));
    EXPECT_EQ(lpd.connections()[0], "\x02lp\n");  // waited out, then a new connection
    EXPECT_NE(lpd.connections()[1].find("late"), std::string::npos);
}

TEST_F(LprPrinting, APortWithoutAQueueNamesTheQueueLp) {
    ScriptedLpd lpd;
    queue = u"";
    start(lpd.port(), 1);
    EXPECT_EQ(outcome(submit("x")), spool::JobOutcome::kSent);
    ASSERT_TRUE(lpd.waitForConnections(1));
    EXPECT_EQ(lpd.connections()[0].substr(0, 4), "\x02lp\n");
}

TEST_F(LprPrinting, AnEmptyJobIsReportedFailedAndRemoved) {
    ScriptedLpd lpd;
    start(lpd.port(), 0);
    DWORD id = submit("");
    EXPECT_EQ(outcome(id), spool::JobOutcome::kFailed);  // nothing reached the printer
    EXPECT_TRUE(lpd.connections().empty());
}

}  // namespace

namespace {

TEST_F(LprPrinting, StreamingGathersSmallWritesIntoBlocks) {
    ScriptedLpd lpd;
    announceViewer();
    start(lpd.port(), 0);
    Child watch("portwise", {"watch"});
    ASSERT_EQ(watch.readLine(), "watching");
    // 100 000 bytes in 4096-byte writes: one 65536-byte block while writing, the rest at the end.
    DWORD id = submit(std::string(100000, 'a'), "small.txt", 4096);
    EXPECT_EQ(blocksSeen(watch), (std::vector<std::string>{"65536", "34464"}));
    ASSERT_TRUE(lpd.waitForConnections(1));
    EXPECT_NE(lpd.connections()[0].find("\x03"
                                        "125899906843000 "),
              std::string::npos);  // no INI value
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    // One 70 000-byte write goes out directly.
    id = submit(std::string(70000, 'b'), "large.txt", 70000);
    EXPECT_EQ(blocksSeen(watch), (std::vector<std::string>{"70000"}));
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
}

TEST_F(LprPrinting, ConnectionsComeFromTheReservedPortsWhileOneIsFree) {
    if (geteuid() != 0) SKIP_OUTSIDE_CI("only root may use the reserved ports");
    // Earlier connections leave their reserved ports waiting for a while; take what is free now.
    std::vector<int> taken;
    for (unsigned short port = 721; port <= 731; ++port) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            taken.push_back(s);
        else
            ::close(s);
    }
    if (taken.empty()) GTEST_SKIP() << "every reserved port is still in use by earlier connections";
    ScriptedLpd lpd;
    start(lpd.port(), 1);
    // All taken: the connection comes from a port the system chooses.
    EXPECT_EQ(outcome(submit("one")), spool::JobOutcome::kSent);
    // One free again: it is used.
    ::close(taken.back());
    taken.pop_back();
    EXPECT_EQ(outcome(submit("two")), spool::JobOutcome::kSent);
    for (int s : taken) ::close(s);
    ASSERT_TRUE(lpd.waitForConnections(2));
    auto sources = lpd.sourcePorts();
    EXPECT_TRUE(sources[0] < 721 || sources[0] > 731) << sources[0];
    EXPECT_GE(sources[1], 721);
    EXPECT_LE(sources[1], 731);
}

TEST_F(LprPrinting, DeletingAPausedJobEndsTheTransferWithinSeconds) {
    ScriptedLpd lpd(1000);  // refuses every job: the engine keeps waiting and trying
    start(lpd.port(), 1);
    DWORD id = submit("never printed");
    ASSERT_TRUE(lpd.waitForConnections(1));
    ASSERT_TRUE(SetJobA(printer, id, 0, nullptr, JOB_CONTROL_PAUSE));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // paused: the engine only looks
    auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(SetJobA(printer, id, 0, nullptr, JOB_CONTROL_CANCEL));
    EXPECT_EQ(outcome(id), spool::JobOutcome::kCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(4500));
}

TEST_F(LprPrinting, APrinterThatPrintsDirectlyGetsNoJobs) {
    ScriptedLpd lpd;
    attributes = PRINTER_ATTRIBUTE_DIRECT;
    start(lpd.port(), 0);
    EXPECT_NE(outcome(submit("data")), spool::JobOutcome::kSent);  // ended by StartDocPort
    EXPECT_TRUE(lpd.connections().empty());
}

TEST_F(LprPrinting, TheUsersAnswerStopsOrContinues) {
    // Nobody listens at first: after RetryCount attempts the user is asked.
    unsigned short port;
    {
        ScriptedLpd probe;
        port = probe.port();  // free again once the probe is gone
    }
    retryCount = 1;
    retryInfinity = 0;
    answerPrompts("yes");  // stop
    start(port, 1);
    auto begin = std::chrono::steady_clock::now();
    DWORD stopped = submit("stopped");
    EXPECT_NE(outcome(stopped), spool::JobOutcome::kPending);  // ended, not retried for ever
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));

    answerPrompts("no");  // go on
    DWORD continued = submit("continued");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    spool::JobOutcome meanwhile = spool::JobOutcome::kUnknown;
    spool::service()->jobOutcome(continued, meanwhile);
    EXPECT_EQ(meanwhile, spool::JobOutcome::kPending);  // still trying
    ScriptedLpd lpd(0, port);
    EXPECT_EQ(outcome(continued), spool::JobOutcome::kSent);
    ASSERT_TRUE(lpd.waitForConnections(1));
    EXPECT_NE(lpd.connections()[0].find("continued"), std::string::npos);
}

}  // namespace
