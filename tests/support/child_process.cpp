// Spawning helper programs for tests.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "test_home.h"

// Starts helper programs with posix_spawn and ties their standard streams to pipes. One path runs
// a program to its end: it builds the environment, feeds the input, collects output and then error
// up to end of file, and reaps the process. The other leaves the program running in a Child, which
// buffers its standard output in pending_ and hands it out line by line until wait() reaps the
// process or the destructor kills it. The pipes are close-on-exec, so the program keeps just the
// ends duplicated onto its standard descriptors.
extern char** environ;

namespace testing_support {
namespace {

// A name without a slash is looked up in binFolder(), not in PATH; "./tool" is used as it stands.
std::string resolveProgram(const std::string& program) {
    return program.find('/') == std::string::npos ? binFolder() + "/" + program : program;
}

// The pointers refer to the caller's strings, so both arguments must outlive the spawn call.
std::vector<char*> argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> out{const_cast<char*>(program.c_str())};
    for (auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

void drain(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, n);
}

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& input) {
    std::string path = resolveProgram(program);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.push_back(*e);
    for (auto& e : env) {  // replaces the test's own value of the same name
        // The '=' is part of the prefix: "HOME=/x" removes "HOME=/root" but leaves "HOMEPAGE=y"
        // alone.
        std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(envStrings, [&](const std::string& s) { return s.starts_with(name); });
        envStrings.push_back(e);
    }
    // Pointers are taken once the list is complete, as a later push_back could move the strings.
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid;
    auto args_ = argv(path, args);
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, args_.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // drain() ends when no process holds a write end any more, so the parent has to give up its
    // own copies first.
    close(in[0]), close(out[1]), close(err[1]);
    RunResult result;
    if (rc != 0) {
        close(in[1]), close(out[0]), close(err[0]);
        result.err = "cannot start " + path;
        return result;
    }
    if (!input.empty() &&
        write(in[1], input.data(), input.size()) < 0) { /* the child may not read */
    }
    close(in[1]);
    // Standard error is small in every use; read output first, then error.
    drain(out[0], result.out);
    drain(err[0], result.err);
    close(out[0]), close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

Child::Child(const std::string& program, const std::vector<std::string>& args) {
    std::string path = resolveProgram(program);
    int out[2];
    if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    auto args_ = argv(path, args);
    int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, args_.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + path);
}

Child::~Child() {
    // After wait() the process id may be reused, so the signal goes out only while the child is
    // unreaped.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    close(out_);
}

std::string Child::readLine(int timeoutMs) {
    // One deadline covers the whole call: output that trickles in without a newline does not
    // extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return {};
        pending_.append(buf, n);
    }
}

void Child::kill(int signal) {
    ::kill(pid_, signal);
}

int Child::wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    // Exit code 3 gives 3 and SIGKILL gives -9, so the sign tells the two apart.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace testing_support
