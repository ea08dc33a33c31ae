// spoold as its own process, driven by portwise as a person would.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "needs.h"
#include "test_home.h"

namespace {

using testing_support::Child;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempHome;

RunResult portwise(const std::vector<std::string>& args) {
    return runProgram("portwise", args);
}

class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        RunResult started = portwise({"spooler", "start"});
        ASSERT_EQ(started.exitCode, 0) << started.err;
        ASSERT_EQ(started.out.rfind("spooler running (pid ", 0), 0u);
        pid = std::stoi(started.out.substr(21));
    }
    void TearDown() override {
        RunResult stopped = portwise({"spooler", "stop"});
        EXPECT_EQ(stopped.out, "spooler stopped\n");
        if (stopped.exitCode != 0 && pid > 0) kill(pid, SIGKILL);
    }
    TempHome home;
    int pid = 0;
};

TEST_F(Daemon, PrintsATenMegabyteFileThatArrivesIdentical) {
    std::string input = home.path() + "/input.bin", output = home.path() + "/output.prn";
    std::string data(10 * 1000 * 1000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    std::ofstream(input, std::ios::binary) << data;

    ASSERT_EQ(portwise({"printer", "add", "office", output}).exitCode, 0);
    RunResult printed = portwise({"print", "office", input, "--wait"});
    EXPECT_EQ(printed.exitCode, 0) << printed.err;
    EXPECT_EQ(printed.out, "job 1 sent\n");
    EXPECT_TRUE(readFile(output) == data);
    EXPECT_EQ(portwise({"spooler", "status"}).out,
              "spooler running (pid " + std::to_string(pid) + ")\n");
    EXPECT_EQ(portwise({"printer", "list"}).out, "office\t" + output + "\t0 job(s)\n");
    EXPECT_EQ(portwise({"port", "list"}).out, output + "\tLocal Port\n");
}

TEST_F(Daemon, JobsShowsAJobWhileItRuns) {
    // A FIFO as the port: the job waits in the port until the test reads it.
    std::string port = home.path() + "/slow.fifo", input = home.path() + "/doc.txt";
    ASSERT_EQ(mkfifo(port.c_str(), 0600), 0);
    std::string data(3 * 1000 * 1000, 'x');
    std::ofstream(input, std::ios::binary) << data;
    ASSERT_EQ(portwise({"printer", "add", "slow", port}).exitCode, 0);

    Child print("portwise", {"print", "slow", input, "--wait"});
    std::string listed;
    for (int i = 0; i < 400 && listed.find("doc.txt") == std::string::npos; ++i) {
        listed = portwise({"jobs"}).out;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(listed.rfind("1\tslow\t", 0), 0u) << listed;
    EXPECT_NE(listed.find("\tdoc.txt\t"), std::string::npos) << listed;

    std::string received = readFile(port);  // reads until the spooler closes the port
    EXPECT_EQ(print.readLine(), "job 1 sent");
    EXPECT_EQ(print.wait(), 0);
    EXPECT_TRUE(received == data) << received.size();
    EXPECT_EQ(portwise({"jobs"}).out, "");
}

TEST_F(Daemon, AHeldJobWaitsUntilItIsResumed) {
    std::string input = home.path() + "/held.bin", output = home.path() + "/held.prn";
    std::string data(2 * 1000 * 1000, 'h');
    std::ofstream(input, std::ios::binary) << data;
    ASSERT_EQ(portwise({"printer", "add", "desk", output}).exitCode, 0);

    RunResult held = portwise({"print", "desk", input, "--hold"});
    ASSERT_EQ(held.exitCode, 0) << held.err;
    EXPECT_EQ(held.out, "job 1 held\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string listed = portwise({"jobs"}).out;
    EXPECT_NE(listed.find("\t0/2000000 bytes\tpaused"), std::string::npos) << listed;
    EXPECT_EQ(readFile(output), "");  // nothing went to the port

    RunResult resumed = portwise({"job", "resume", "desk", "1", "--wait"});
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_EQ(resumed.out, "job 1 sent\n");
    EXPECT_TRUE(readFile(output) == data);
}

TEST_F(Daemon, ClearErrors) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } cases[] = {
        {{"printer", "add", "p", "nowhere"},
         2,
         "portwise: unknown port 'nowhere': give an existing port or an absolute file path\n"},
        {{"print", "missing", "/etc/hostname"},
         1,
         "portwise: cannot open printer missing: no printer named 'missing'; see `portwise "
         "printer list`\n"},
        {{"job", "explode", "p", "1"},
         2,
         "portwise: unknown job command 'explode': use cancel, pause, resume or restart\n"},
        {{"job", "cancel", "p", "x"}, 2, "portwise: bad job id 'x'\n"},
        {{"print", "p"}, 2, "portwise: usage: portwise print PRINTER FILE [--wait | --hold]\n"},
    };
    for (auto& c : cases) {
        RunResult r = portwise(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace

namespace {

// A registry store that lost its content or was overwritten: the spooler does not start over it
// as if it were new, and says what is wrong with which file.
TEST(DamagedRegistry, TheSpoolerDoesNotStartAndNamesTheFile) {
    struct Case {
        const char* name;
        std::string content;
        const char* says;
    };
    std::string noise(8192, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 7);
    for (const Case& c : {Case{"noise", noise, "cannot be used"}, Case{"empty", "", "empty"}}) {
        SCOPED_TRACE(c.name);
        TempHome home;
        std::string state = home.path() + "/state";
        mkdir(state.c_str(), 0755);
        testing_support::writeFile(state + "/registry.db", c.content);
        RunResult started = portwise({"spooler", "start"});
        EXPECT_EQ(started.exitCode, 1);
        EXPECT_NE(started.err.find(state + "/registry.db"), std::string::npos) << started.err;
        EXPECT_NE(started.err.find(c.says), std::string::npos) << started.err;
        EXPECT_EQ(portwise({"spooler", "status"}).out, "spooler not running\n");
        EXPECT_EQ(readFile(state + "/registry.db"), c.content);  // left as it was, for repair
    }
}

// A full disk under the registry store is named as such, not as an unknown error.
TEST(FullRegistryDisk, WritesSayTheDiskIsFull) {
    if (geteuid() != 0) SKIP_OUTSIDE_CI("mounting a small state folder needs root");
    TempHome home;
    std::string state = home.path() + "/state";
    mkdir(state.c_str(), 0755);
    ASSERT_EQ(mount("tmpfs", state.c_str(), "tmpfs", 0, "size=256k"), 0) << errno;
    RunResult written;
    std::string value(32 * 1024, 'v');
    for (int i = 0; i < 64 && written.exitCode != 1; ++i)
        written = portwise(
            {"reg", "set", "HKLM\\SOFTWARE\\Filler", "v" + std::to_string(i), "sz", value});
    umount2(state.c_str(), MNT_DETACH);
    EXPECT_EQ(written.exitCode, 1);
    EXPECT_NE(written.err.find("the disk is full"), std::string::npos) << written.err;
}

}  // namespace
