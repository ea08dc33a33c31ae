// Administration against a running spoold: a monitor registered while the spooler runs is usable at
// once, a port that a printer uses is never deleted, and a job whose port is gone is never waited
// on for ever.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "test_home.h"

namespace {

using testing_support::binFolder;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempHome;
using testing_support::writeFile;

constexpr const char* kPortsKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tarel Portwise 2.0\\Ports";

// No command may hang a test: each gets `bound` seconds at most (timeout then answers 124).
RunResult portwise(const std::vector<std::string>& args, int bound = 60) {
    std::vector<std::string> all{std::to_string(bound), binFolder() + "/portwise"};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram("/usr/bin/timeout", all);
}

class Administration : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(portwise({"spooler", "start"}).exitCode, 0); }
    void TearDown() override { portwise({"spooler", "stop"}); }
    void install() {
        RunResult installed = portwise({"install", "--prefix", binFolder()});
        ASSERT_EQ(installed.exitCode, 0) << installed.err;
    }
    TempHome home;
};

TEST_F(Administration, AMonitorRegisteredWhileTheSpoolerRunsIsUsableAtOnce) {
    RunResult unknown = portwise({"port", "add", "raw", "127.0.0.1", "--port", "9"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.err.find("portwise install"), std::string::npos) << unknown.err;
    RunResult installed = portwise({"install", "--prefix", binFolder()});
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    EXPECT_NE(installed.out.find("loaded by the running spooler"), std::string::npos)
        << installed.out;
    RunResult added = portwise({"port", "add", "raw", "127.0.0.1", "--port", "9"});
    EXPECT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(portwise({"printer", "add", "raw", "127.0.0.1_RAW"}).exitCode, 0);
}

// Over every protocol: the port stays while a printer uses it, and goes once none does.
TEST_F(Administration, APortAPrinterUsesIsNotDeleted) {
    install();
    struct Case {
        std::vector<std::string> add;
        std::string port;
    } cases[] = {
        {{"lpr", "127.0.0.1@lp"}, "127.0.0.1@lp"},
        {{"raw", "127.0.0.1", "--port", "9"}, "127.0.0.1_RAW"},
        {{"ipp", "http://127.0.0.1:9/ipp/print"}, "http://127.0.0.1:9/ipp/print"},
    };
    for (auto& c : cases) {
        std::vector<std::string> add{"port", "add"};
        add.insert(add.end(), c.add.begin(), c.add.end());
        RunResult added = portwise(add);
        ASSERT_EQ(added.exitCode, 0) << c.port << ": " << added.err;
        ASSERT_EQ(portwise({"printer", "add", "P", c.port}).exitCode, 0) << c.port;
        RunResult refused = portwise({"port", "delete", c.port});
        EXPECT_EQ(refused.exitCode, 1) << c.port;
        EXPECT_NE(refused.err.find("in use"), std::string::npos) << c.port << ": " << refused.err;
        EXPECT_NE(portwise({"port", "list"}).out.find(c.port), std::string::npos) << c.port;
        ASSERT_EQ(portwise({"printer", "delete", "P"}).exitCode, 0) << c.port;
        RunResult deleted = portwise({"port", "delete", c.port});
        EXPECT_EQ(deleted.exitCode, 0) << c.port << ": " << deleted.err;
        EXPECT_EQ(portwise({"port", "list"}).out.find(c.port), std::string::npos) << c.port;
    }
}

// A port that went while the spooler was down (its settings removed by hand): the job is held with
// the reason, "print --wait" ends with 1 and says so, and the job is still there to resume or
// cancel.
TEST_F(Administration, AJobWhosePortIsGoneEndsTheWaitWithItsReason) {
    install();
    ASSERT_EQ(portwise({"port", "add", "raw", "127.0.0.1", "--port", "9"}).exitCode, 0);
    ASSERT_EQ(portwise({"printer", "add", "P", "127.0.0.1_RAW"}).exitCode, 0);
    ASSERT_EQ(portwise({"spooler", "stop"}).exitCode, 0);
    ASSERT_EQ(portwise({"reg", "delete", std::string(kPortsKey) + "\\127.0.0.1_RAW"}).exitCode, 0);
    ASSERT_EQ(portwise({"spooler", "start"}).exitCode, 0);

    std::string document = home.path() + "/doc.txt";
    writeFile(document, "nowhere to go\n");
    RunResult waited = portwise({"print", "P", document, "--wait"}, 10);
    EXPECT_EQ(waited.exitCode, 1) << waited.out << waited.err;
    EXPECT_NE(waited.err.find("does not exist"), std::string::npos) << waited.err;
    EXPECT_NE(waited.err.find("job cancel"), std::string::npos) << waited.err;
    RunResult queued = portwise({"jobs", "P"});
    EXPECT_NE(queued.out.find("doc.txt"), std::string::npos) << queued.out;
    std::string log = portwise({"log"}).out;
    EXPECT_NE(log.find("held until resumed or cancelled"), std::string::npos) << log;
}

// An interrupt ends "print --wait" with 130: it says that the job stays queued and how to cancel
// it, and the job does stay (here it waits for a printer that refuses connections).
TEST_F(Administration, AnInterruptedWaitLeavesTheJobQueuedAndSaysSo) {
    install();
    ASSERT_EQ(portwise({"port", "add", "raw", "127.0.0.1", "--port", "9"}).exitCode, 0);
    ASSERT_EQ(portwise({"printer", "add", "P", "127.0.0.1_RAW"}).exitCode, 0);
    std::string document = home.path() + "/doc.txt";
    writeFile(document, "no printer takes this\n");
    // The interrupt comes once the job waits for its next try: its status says why.
    const char* script =
        "\"$0\" print P \"$1\" --wait & waiting=$!\n"
        "until \"$0\" jobs P | grep -q 'error'; do sleep 0.1; done\n"
        "kill -INT $waiting\n"
        "wait $waiting\n";
    RunResult r = runProgram("/usr/bin/timeout",
                             {"60", "/bin/sh", "-c", script, binFolder() + "/portwise", document});
    EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
    EXPECT_NE(r.err.find("stays queued"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("portwise job cancel P 1"), std::string::npos) << r.err;
    EXPECT_NE(portwise({"jobs", "P"}).out.find("doc.txt"), std::string::npos);
}

}  // namespace
