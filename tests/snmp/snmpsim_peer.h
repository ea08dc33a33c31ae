// snmpsim (snmpsimd) on a free loopback UDP port serving recorded walks, the second real agent
// of the engine's tests; stopped by its pid when the object goes.
#pragma once

#include <memory>
#include <string>

#include "child_process.h"

namespace snmp_peers {

class Snmpsim {
public:
    // The sysName of the recorded printer.
    static constexpr const char* kSysName = "portwise-snmpsim";
    // The record of tests/snmp/snmpsim/ whose rows answer the same OID again past its first row.
    static constexpr const char* kLoopingCommunity = "looping";
    // Serves the recorded printer (printer.snmprec) to `community` and looping.snmprec to
    // kLoopingCommunity. snmpsim drops root for "nobody", so the records and its cache go into a
    // folder of its own under /tmp that it can read, removed when the object goes.
    explicit Snmpsim(const std::string& community = "public");
    ~Snmpsim();
    Snmpsim(const Snmpsim&) = delete;
    Snmpsim& operator=(const Snmpsim&) = delete;
    // False when snmpsimd is missing or did not come up.
    bool running() const { return running_; }
    int port() const { return port_; }
    // Its log: every request with the record that answered it.
    std::string log() const;

private:
    std::unique_ptr<testing_support::Child> child_;
    std::string folder_;
    int port_ = 0;
    bool running_ = false;
};

}  // namespace snmp_peers
