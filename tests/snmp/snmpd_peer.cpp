// Starts snmpd for a test: a free port, a configuration of its own, no system service.
#include "snmpd_peer.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_home.h"
#include "udp_peer.h"

namespace snmp_peers {
namespace {

constexpr const char* kSnmpd = "/usr/sbin/snmpd";
// snmpd logs its version line once it answers; it starts within this on a loaded machine.
constexpr int kStartWaitMs = 15000;

}  // namespace

Snmpd::Snmpd(const std::string& folder, const std::string& community,
             const std::string& extraConfig, const std::string& modulesLeftOut) {
    if (access(kSnmpd, X_OK) != 0) return;
    port_ = freeUdpPort();
    std::string conf = folder + "/snmpd.conf";
    testing_support::writeFile(conf, "rocommunity " + community + " 127.0.0.1\n" + "sysName " +
                                         kSysName + "\n" +
                                         "sysContact nobody\nsysLocation loopback\n" +
                                         extraConfig);
    std::string address = "udp:127.0.0.1:" + std::to_string(port_);
    // A persistent folder of its own: snmpd keeps the output of "pass" scripts in a cache file
    // there, and agents of tests running side by side would otherwise read each other's answers.
    child_ = std::make_unique<testing_support::Child>(
        "/usr/bin/env",
        std::vector<std::string>{"SNMP_PERSISTENT_DIR=" + folder + "/snmpd-state", kSnmpd, "-f",
                                 "-Lo", "-C", "-c", conf, "-p", folder + "/pid", "-I",
                                 modulesLeftOut, address});
    for (std::string line;;) {
        line = child_->readLine(kStartWaitMs);
        if (line.empty()) break;
        if (line.find("NET-SNMP version") != std::string::npos) {
            running_ = true;
            break;
        }
    }
}

Snmpd::~Snmpd() {
    if (!child_) return;
    child_->kill(SIGTERM);
    child_->wait();
}

}  // namespace snmp_peers
