// net-snmp's snmpd on a free loopback UDP port with a throw-away configuration, for the engine's
// tests; stopped by its pid when the object goes.
#pragma once

#include <memory>
#include <string>

#include "child_process.h"

namespace snmp_peers {

class Snmpd {
public:
    // sysName is kSysName; `community` reads everything; `extraConfig` lines are added to the
    // configuration (such as a "pass" script that serves a subtree).
    static constexpr const char* kSysName = "portwise-snmpd";
    // snmpd's own modules left out (its -I list): by default the host-resources ones that would
    // shadow the printer objects a test serves; a test that reads snmpd's own hrDeviceTable
    // keeps hr_device.
    static constexpr const char* kModulesLeftOut = "-smux,hr_device,hr_print,hr_disk,hr_filesys";
    explicit Snmpd(const std::string& folder, const std::string& community = "public",
                   const std::string& extraConfig = "",
                   const std::string& modulesLeftOut = kModulesLeftOut);
    ~Snmpd();
    // False when snmpd is missing or did not come up.
    bool running() const { return running_; }
    int port() const { return port_; }

private:
    std::unique_ptr<testing_support::Child> child_;
    int port_ = 0;
    bool running_ = false;
};

}  // namespace snmp_peers
