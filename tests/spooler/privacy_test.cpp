// What one user of a real spoold learns of another's jobs: the queue and the list of recent ends
// show every job, but the name of a document only to its owner, root and the spooler's user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "needs.h"
#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::binFolder;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempHome;

std::string drain(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// Runs one of the build's programs (or one named by its path) as the user "nobody"; its output
// and exit code.
RunResult asNobody(const std::string& program, const std::vector<std::string>& args) {
    RunResult result;
    passwd* pw = getpwnam("nobody");
    int out[2], err[2];
    if (!pw || pipe(out) != 0 || pipe(err) != 0) return result;
    std::string path = program[0] == '/' ? program : binFolder() + "/" + program;
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {  // only calls that are safe between fork and exec from here
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0)
            execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    result.out = drain(out[0]);
    result.err = drain(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The field `column` (from 0) of each line of a tab-separated listing, by the line's first field.
std::vector<std::pair<std::string, std::string>> column(const std::string& listing, size_t column) {
    std::vector<std::pair<std::string, std::string>> found;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
        if (fields.size() > column) found.emplace_back(fields[0], fields[column]);
    }
    return found;
}

class TwoUsersOfOneSpooler : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) SKIP_OUTSIDE_CI("needs root to act as another user");
        // Nobody reaches the documents it prints; the spooler's own folders stay closed to it.
        chmod(home.path().c_str(), 0755);
        RunResult started = runProgram("portwise", {"spooler", "start"});
        ASSERT_EQ(started.exitCode, 0) << started.err;
        running = true;
        ASSERT_EQ(
            runProgram("portwise", {"printer", "add", "office", home.path() + "/out.prn"}).exitCode,
            0);
    }
    void TearDown() override {
        if (running) runProgram("portwise", {"spooler", "stop"});
    }
    std::string document(const std::string& name) {
        std::string path = home.path() + "/" + name;
        std::ofstream(path) << "%!PS\n" << name << "\n";
        chmod(path.c_str(), 0644);
        return path;
    }
    TempHome home;
    bool running = false;
};

TEST_F(TwoUsersOfOneSpooler, OthersSeeJobsButNotTheirDocumentNames) {
    // One queued job and one ended job of each user.
    RunResult held =
        runProgram("portwise", {"print", "office", document("root-held.ps"), "--hold"});
    ASSERT_EQ(held.out, "job 1 held\n") << held.err;
    RunResult own = asNobody("portwise", {"print", "office", document("nobody-held.ps"), "--hold"});
    ASSERT_EQ(own.out, "job 2 held\n") << own.err;
    ASSERT_EQ(runProgram("portwise", {"print", "office", document("root-sent.ps"), "--wait"}).out,
              "job 3 sent\n");
    ASSERT_EQ(asNobody("portwise", {"print", "office", document("nobody-sent.ps"), "--wait"}).out,
              "job 4 sent\n");

    using Names = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        bool nobody;
        std::vector<std::string> args;
        size_t documentColumn;
        Names expected;
    } cases[] = {
        {true, {"jobs"}, 3, {{"1", ""}, {"2", "nobody-held.ps"}}},
        {false, {"jobs"}, 3, {{"1", "root-held.ps"}, {"2", "nobody-held.ps"}}},
        {true, {"jobs", "--done"}, 2, {{"3", ""}, {"4", "nobody-sent.ps"}}},
        {false, {"jobs", "--done"}, 2, {{"3", "root-sent.ps"}, {"4", "nobody-sent.ps"}}},
    };
    for (auto& c : cases) {
        RunResult r = c.nobody ? asNobody("portwise", c.args) : runProgram("portwise", c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(column(r.out, c.documentColumn), c.expected)
            << (c.nobody ? "nobody: " : "root: ") << r.out;
        if (c.nobody) {
            EXPECT_EQ(r.out.find("root-"), std::string::npos) << r.out;
        }
    }

    // Every level of EnumJobs and GetJob answers alike.
    RunResult levels = asNobody("spool_probe", {"jobs", "office"});
    EXPECT_EQ(levels.out,
              "1 enum1:\n1 get1:\n2 enum1:nobody-held.ps\n2 get1:nobody-held.ps\n"
              "1 enum2:\n1 get2:\n2 enum2:nobody-held.ps\n2 get2:nobody-held.ps\n")
        << levels.err;
    // Nor are the spooled bytes, the job records or the registry theirs to read.
    for (std::string file : {"/state/spool/1.spl", "/state/spool/1.job", "/state/registry.db"}) {
        RunResult read = asNobody("/bin/cat", {home.path() + file});
        EXPECT_NE(read.exitCode, 0) << file;
        EXPECT_NE(read.err.find("Permission denied"), std::string::npos)
            << file << ": " << read.err;
    }
    RunResult reg = asNobody("portwise", {"reg", "list", "HKLM\\SOFTWARE"});
    EXPECT_NE(reg.exitCode, 0);
    EXPECT_NE(reg.err.find("denied"), std::string::npos) << reg.err;
    winplat::logLine("test", "a line for the administrators");
    RunResult log = asNobody("portwise", {"log"});
    EXPECT_EQ(log.exitCode, 1) << log.out;
    EXPECT_NE(log.err.find("administrators' group only"), std::string::npos) << log.err;

    RunResult all = runProgram("spool_probe", {"jobs", "office"});
    EXPECT_NE(all.out.find("1 get2:root-held.ps\n"), std::string::npos) << all.out;
}

}  // namespace
