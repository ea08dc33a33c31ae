// Starts snmpsimd for a test: a free port, the recorded walks of tests/snmp/snmpsim/ copied into
// a folder of its own, no system service.
#include "snmpsim_peer.h"

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "test_home.h"
#include "udp_peer.h"

namespace snmp_peers {
namespace {

namespace fs = std::filesystem;

// Runs the simulator out of a temporary folder that holds copied records, a cache and its log. The
// constructor prepares the folder, starts the child and polls the log until the listening line
// appears; an early return on any failed step leaves running_ false. The destructor stops the
// child first and then removes the folder, also after a start that failed halfway.
constexpr const char* kSnmpsimd = "/usr/bin/snmpsimd";
// It indexes the records and listens within this on a loaded machine.
constexpr auto kStartWait = std::chrono::seconds(20);
// Under root it must run as an unprivileged user and group.
constexpr const char* kUser = "nobody";
constexpr const char* kGroup = "nogroup";

}  // namespace

Snmpsim::Snmpsim(const std::string& community) {
    if (access(kSnmpsimd, X_OK) != 0) return;
    std::string pattern = "/tmp/portwise-snmpsim.XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real path; folder_ is set only
    // on success, which leaves the destructor nothing to remove otherwise.
    if (!mkdtemp(pattern.data())) return;
    folder_ = pattern;
    std::error_code error;
    // mkdtemp creates the folder for its owner alone, but the unprivileged process must enter and
    // read it.
    fs::permissions(folder_,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    error);
    std::string data = folder_ + "/data", cache = folder_ + "/cache";
    fs::create_directory(data, error);
    fs::create_directory(cache, error);
    std::string records = PORTWISE_SNMPSIM_RECORDS;
    // The file name selects the community: "public" is served from data/public.snmprec. copy_file
    // refuses an existing target, so passing kLoopingCommunity as the community makes the second
    // copy fail.
    if (!fs::copy_file(records + "/printer.snmprec", data + "/" + community + ".snmprec", error) ||
        !fs::copy_file(records + "/looping.snmprec",
                       data + "/" + std::string(kLoopingCommunity) + ".snmprec", error))
        return;

    std::vector<std::string> args{"--data-dir=" + data, "--cache-dir=" + cache,
                                  "--logging-method=file:" + folder_ + "/log"};
    if (geteuid() == 0) {
        passwd* user = getpwnam(kUser);
        group* grp = getgrnam(kGroup);
        // Only the cache changes owner, as the process writes there after dropping root.
        if (!user || !grp || chown(cache.c_str(), user->pw_uid, grp->gr_gid) != 0) return;
        args.push_back(std::string("--process-user=") + kUser);
        args.push_back(std::string("--process-group=") + kGroup);
    }
    port_ = freeUdpPort();
    args.push_back("--agent-udpv4-endpoint=127.0.0.1:" + std::to_string(port_));
    child_ = std::make_unique<testing_support::Child>(kSnmpsimd, args);
    auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log().find("Listening at UDP/IPv4 endpoint") != std::string::npos) {
            running_ = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

Snmpsim::~Snmpsim() {
    if (child_) {
        child_->kill(SIGTERM);
        child_->wait();
    }
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

std::string Snmpsim::log() const {
    return folder_.empty() ? std::string() : testing_support::readFile(folder_ + "/log");
}

}  // namespace snmp_peers
