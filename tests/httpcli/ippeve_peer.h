// Real peers started for one test through the scripts in tests/peers: an IPP Everywhere printer
// (ippeveprinter) and the documents it keeps, an HTTP front asking for Digest credentials, a
// proxy asking for Basic ones; and tshark to read what went over loopback.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "loopback_capture.h"
#include "test_home.h"

// A peer started for one test by one of the scripts in tests/peers ("NAME.sh start FOLDER ARGS"
// printing the port it listens on) and stopped with it.
class ScriptPeer {
public:
    // Empty `error()` once the peer listens; the reason otherwise.
    ScriptPeer(const std::string& name, const std::vector<std::string>& args,
               const std::string& program) {
        script_ = std::string(PORTWISE_PEERS_DIR) + "/" + name + ".sh";
        if (access(program.c_str(), X_OK) != 0) {
            error_ = "needs " + program;
            return;
        }
        std::string pattern = "/tmp/" + name + ".XXXXXX";
        if (!mkdtemp(pattern.data())) {
            error_ = "no folder";
            return;
        }
        folder_ = pattern;
        std::vector<std::string> command = {script_, "start", folder_};
        command.insert(command.end(), args.begin(), args.end());
        testing_support::RunResult started = testing_support::runProgram("/bin/bash", command);
        std::istringstream(started.out) >> port_;
        if (started.exitCode != 0 || port_ <= 0) error_ = name + ".sh: " + started.err;
    }
    ~ScriptPeer() {
        if (folder_.empty()) return;
        testing_support::runProgram("/bin/bash", {script_, "stop", folder_});
        std::filesystem::remove_all(folder_);
    }
    ScriptPeer(const ScriptPeer&) = delete;
    ScriptPeer& operator=(const ScriptPeer&) = delete;
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    const std::string& folder() const { return folder_; }

private:
    std::string script_;
    std::string error_;
    std::string folder_;
    int port_ = 0;
};

// An IPP Everywhere printer (tests/peers/ippeve.sh); `args` such as {"--basic", USER, PASSWORD}.
class IppEvePeer : public ScriptPeer {
public:
    explicit IppEvePeer(const std::vector<std::string>& args = {})
        : ScriptPeer("ippeve", args, "/usr/sbin/ippeveprinter") {}
    std::string printerUri() const {
        return "ipp://127.0.0.1:" + std::to_string(port()) + "/ipp/print";
    }

    // The kept document of the job named `name`, once the printer has written all `size` bytes.
    std::string keptDocument(const std::string& name, size_t size) const {
        for (int i = 0; i < 300; ++i) {
            for (const auto& entry : std::filesystem::directory_iterator(folder() + "/spool")) {
                std::string file = entry.path().filename().string();
                if (file.find("-" + name + ".") != std::string::npos && entry.file_size() >= size)
                    return testing_support::readFile(entry.path().string());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return {};
    }
};

// tshark over the loopback traffic of one TCP port, read back with the port decoded as HTTP (so
// that application/ipp bodies go to the IPP dissector).
class HttpCapture : public testing_support::LoopbackCapture {
public:
    HttpCapture(const std::string& file, int port) : LoopbackCapture(file, "tcp", port, "http") {}
    // Frames with malformed data or an expert warning other than TCP's own flow notes (its
    // analysis flags, and a duplicate SACK after a segment the loaded loopback sent twice).
    static constexpr const char* kProblems =
        "_ws.malformed || (_ws.expert.severity >= warning && !tcp.analysis.flags && "
        "!tcp.options.sack.dsack)";
};

// A PostScript document of `size` bytes (the printer takes it by its first bytes), random after
// its first line.
inline std::string postscriptDocument(size_t size, uint64_t seed) {
    std::string document = "%!PS-Adobe-3.0\n";
    std::mt19937_64 random(seed);
    document.reserve(size);
    while (document.size() < size) {
        uint64_t v = random();
        document.append(reinterpret_cast<const char*>(&v),
                        std::min<size_t>(8, size - document.size()));
    }
    return document;
}
