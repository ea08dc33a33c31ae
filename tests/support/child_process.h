// Runs another program of the build for tests that need a second process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs `program` (a path, or a name in binFolder()) to its end with the test's environment plus
// `env` ("NAME=value", in place of the test's own value), feeding `input` on standard input.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}, const std::string& input = {});

// A program left running: its standard output can be read line by line.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args);
    ~Child();
    // The next line of standard output, waiting at most `timeoutMs`; empty on end or time-out.
    std::string readLine(int timeoutMs = 10000);
    void kill(int signal);
    // Waits for the end; the exit code, or -signal when a signal ended it.
    int wait();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    bool reaped_ = false;
};

}  // namespace testing_support
