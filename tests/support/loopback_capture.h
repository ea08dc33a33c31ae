// tshark capturing the loopback traffic of one TCP or UDP port into a file while a test runs, and
// reading it back afterwards with that port given to a dissector of the test's choice.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace testing_support {

class LoopbackCapture {
public:
    // Capturing needs root (and tshark).
    static bool available() { return geteuid() == 0 && access("/usr/bin/tshark", X_OK) == 0; }
    // `transport` is "tcp" or "udp"; `decodeAs` names the dissector for the port ("http", "snmp").
    LoopbackCapture(const std::string& file, const std::string& transport, int port,
                    const std::string& decodeAs)
        : file_(file),
          decodeAs_(transport + ".port==" + std::to_string(port) + "," + decodeAs),
          tshark_("/usr/bin/tshark", {"-i", "lo", "-f", transport + " port " + std::to_string(port),
                                      "-w", file, "-q"}) {
        // Capturing has begun once the file has its first block; a moment more for the filter.
        for (int i = 0;
             i < 100 && !(std::filesystem::exists(file) && std::filesystem::file_size(file) > 0);
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Ends the capture (after the last packets had a moment to arrive).
    void stop() {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        tshark_.kill(SIGINT);
        tshark_.wait();
    }
    // tshark's output for the display filter, with `extra` arguments (such as "-T fields").
    RunResult read(const std::string& filter, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {"-r", file_, "-d", decodeAs_, "-Y", filter};
        args.insert(args.end(), extra.begin(), extra.end());
        return runProgram("/usr/bin/tshark", args);
    }

private:
    std::string file_;
    std::string decodeAs_;
    Child tshark_;
};

}  // namespace testing_support
