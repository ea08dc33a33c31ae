// "portwise uninstall-check": the setup program's question, for people.
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "uninstall/uninstall.h"

namespace portwise {

// Turns the arguments into a protocol filter and a monitor key, passes them to UnInstallCheckEx
// and maps its answer to a printed line and an exit code. Without --protocol the filter stays 0,
// which matches a port of any protocol; a "not in use" answer to it also makes the call delete the
// monitor's jobwatch.ini.
int runUninstallCheck(const Args& args) {
    DWORD protocol = 0;
    std::string key = "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tarel Portwise 2.0";
    for (size_t i = 0; i < args.size(); ++i) {
        char* end = nullptr;
        if (args[i] == "--protocol" && i + 1 < args.size()) {
            unsigned long v = std::strtoul(args[++i].c_str(), &end, 10);
            // The end pointer rejects "2x" and "abc"; the empty argument needs its own test
            // because strtoul reads it as 0, which would mean any protocol.
            if (args[i].empty() || *end || v > 0xFFFFFFFFul)
                return fail(kExitUsage, "bad protocol '" + args[i] + "'");
            protocol = static_cast<DWORD>(v);
        } else if (args[i] == "--key" && i + 1 < args.size()) {
            key = args[++i];
        } else {
            return fail(kExitUsage,
                        "usage: portwise uninstall-check [--protocol 0|1|2|3] [--key MONITOR-KEY]");
        }
    }
    char reason[512] = {};
    switch (UnInstallCheckEx(nullptr, protocol, key.c_str(), reason, sizeof reason)) {
        case kUninstallNotInUse:
            std::printf("no port of the monitor is in use\n");
            return kExitOk;
        case kUninstallInUse:
            std::printf("ports of the monitor are in use\n");
            return kExitFailed;
        default:
            return fail(
                kExitCannotTell,
                std::string("could not tell whether printers use ports of the monitor: ") + reason);
    }
}

}  // namespace portwise
