// "portwise install|uninstall": registers the suite's port monitor and the status monitor's
// values with the instance, as the setup program does, and takes them away again after the
// uninstall check.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "commands.h"
#include "spooler/winspool.h"
#include "uninstall/uninstall.h"
#include "win/windows.h"

namespace portwise {
namespace {

constexpr const char* kMonitorName = "Tarel Portwise 2.0";
constexpr const char* kMonitorKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tarel Portwise 2.0";
// The status monitor's program, which the plug-ins name to the job monitor channel.
constexpr const char* kViewer = "jobwatch";

bool setString(HKEY key, const char* name, const std::string& value) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

}  // namespace

int runInstall(const Args& args) {
    std::string folder = programFolder();
    if (args.size() == 2 && args[0] == "--prefix")
        folder = args[1];
    else if (!args.empty())
        return fail(kExitUsage, "usage: portwise install [--prefix FOLDER]");
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string driver = folder + "/libportmux.so";
    if (access(driver.c_str(), R_OK) != 0)
        return fail(kExitFailed, "no port monitor in " + folder + " (" + driver + " is missing)");
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMonitorKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return fail(kExitFailed, std::string("cannot register the port monitor: ") +
                                     winplat::describeError(static_cast<DWORD>(status)));
    bool written = setString(key, "Driver", driver) && setString(key, "InstallFolder", folder) &&
                   setString(key, "Viewer", kViewer);
    RegCloseKey(key);
    if (!written) return fail(kExitFailed, "cannot write the port monitor's values");
    // A running spooler loads a monitor it does not know when it is first named: name it now, so
    // that a broken registration shows here rather than at the first port.
    HANDLE xcv = nullptr;
    std::string monitor = std::string(",XcvMonitor ") + kMonitorName;
    if (OpenPrinterA(monitor.data(), &xcv, nullptr)) {
        ClosePrinter(xcv);
        std::printf("port monitor registered from %s and loaded by the running spooler\n",
                    folder.c_str());
    } else if (GetLastError() == RPC_S_SERVER_UNAVAILABLE) {
        std::printf("port monitor registered from %s; the spooler loads it when it starts\n",
                    folder.c_str());
    } else {
        return fail(kExitFailed, "port monitor registered from " + folder +
                                     ", but the running spooler could not load it: " +
                                     winplat::describeError(GetLastError()));
    }
    return kExitOk;
}

int runUninstall(const Args& args) {
    if (!args.empty()) return fail(kExitUsage, "usage: portwise uninstall");
    // The setup program's question first: ports in use keep the monitor, and so does a check
    // that could not look.
    char reason[512] = {};
    int answer = UnInstallCheckEx(nullptr, 0, kMonitorKey, reason, sizeof reason);
    if (answer == kUninstallInUse)
        return fail(kExitFailed,
                    "printers still use ports of the monitor: delete them, then uninstall");
    if (answer != kUninstallNotInUse)
        return fail(kExitFailed, std::string("the monitor stays: could not tell whether printers "
                                             "use its ports: ") +
                                     reason);
    LSTATUS status = RegDeleteTreeA(HKEY_LOCAL_MACHINE, kMonitorKey);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        return fail(kExitFailed, std::string("cannot remove the port monitor: ") +
                                     winplat::describeError(static_cast<DWORD>(status)));
    std::printf("port monitor removed; stop the spooler to unload it\n");
    return kExitOk;
}

}  // namespace portwise
