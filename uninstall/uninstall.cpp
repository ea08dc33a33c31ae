// UnInstallCheck: whether any printer still prints through a port of the monitor.
#include "uninstall/uninstall.h"

#include <string>
#include <vector>

#include "spooler/winspool.h"
#include "win/windows.h"

namespace {

// Answers whether a printer still uses a port of the monitor by matching two lists: the port names
// the printers are set to, and the subkeys of the monitor's "Ports" key. UnInstallCheckEx asks
// portsInUse, which collects the names through printerPorts, splits pools with portsOf and looks
// each name up with findPortKey, stopping at the first port that fits the protocol. An Answer
// carries the result together with the reason when the check could not tell. A "not in use" answer
// for protocol 0 also removes the monitor's jobwatch.ini.
constexpr DWORD kPortNameChars = 1024;
constexpr DWORD kFolderBytes = 261;

// A key of HKLM opened for reading (the check changes nothing), with the reason when it was not.
class Key {
public:
    explicit Key(const std::string& path)
        : status_(static_cast<DWORD>(
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key_))) {
        // A null handle marks the failure for get() and keeps the destructor from closing
        // anything.
        if (status_ != ERROR_SUCCESS) key_ = nullptr;
    }
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    // A copy would close the same handle twice.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return key_; }
    DWORD status() const { return status_; }

private:
    // Must stay declared before status_: members are initialized in this order, and the open call
    // in status_'s initializer writes key_. The other way round, this nullptr would overwrite the
    // opened handle.
    HKEY key_ = nullptr;
    DWORD status_;
};

// Where the spooler keeps its printers, each a key with its "Port" value.
constexpr const char* kPrintersKey = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";

// What the check found, or why it could not tell.
struct Answer {
    int result = kUninstallNotInUse;
    std::string reason;
};

Answer cannotTell(const std::string& what, DWORD error) {
    return {kUninstallCannotTell, what + ": " + winplat::describeError(error)};
}

// The port names of every printer: from the spooler, or, while none runs, from its store.
bool printerPorts(std::vector<std::string>& out, Answer& failure) {
    DWORD needed = 0, count = 0;
    DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    // The first call passes no buffer and only learns the size. Success or
    // ERROR_INSUFFICIENT_BUFFER both mean that the spooler answered.
    if (EnumPrintersA(flags, nullptr, 2, nullptr, 0, &needed, &count) ||
        GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        std::vector<BYTE> buffer(needed);
        if (needed == 0) return true;  // no printers at all
        // The list can grow between the two calls; the buffer is then too small and the check ends
        // as "cannot tell".
        if (!EnumPrintersA(flags, nullptr, 2, buffer.data(), needed, &needed, &count)) {
            failure = cannotTell("the spooler's printers could not be listed", GetLastError());
            return false;
        }
        // The names in these structures point into buffer, so they are copied into out before it
        // goes away.
        auto* info = reinterpret_cast<PRINTER_INFO_2A*>(buffer.data());
        for (DWORD i = 0; i < count; ++i)
            if (info[i].pPortName) out.push_back(info[i].pPortName);
        return true;
    }
    DWORD spoolerError = GetLastError();
    // Only an absent spooler leads to the registry. With any other error a spooler may be running,
    // and its store is not consulted in its place.
    if (spoolerError != RPC_S_SERVER_UNAVAILABLE) {
        failure = cannotTell("the spooler's printers could not be listed", spoolerError);
        return false;
    }
    // No spooler runs: its printers are what it will load at its next start.
    HKEY printers = nullptr;
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPrintersKey, 0, KEY_READ, &printers);
    if (status == ERROR_FILE_NOT_FOUND) return true;
    if (status != ERROR_SUCCESS) {
        failure = cannotTell("the spooler's printers could not be read from its store",
                             static_cast<DWORD>(status));
        return false;
    }
    char name[kPortNameChars];
    for (DWORD i = 0;; ++i) {
        // Set again for each key, because the call replaces it with the length of the name it
        // returned.
        DWORD cch = sizeof name;
        status = RegEnumKeyExA(printers, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS) break;
        char port[kPortNameChars] = {};
        // One byte less than the zeroed buffer, so the text stays terminated even if the stored
        // value has no terminator.
        DWORD size = sizeof port - 1, type = 0;
        HKEY printer = nullptr;
        LSTATUS read = RegOpenKeyExA(printers, name, 0, KEY_READ, &printer);
        if (read == ERROR_SUCCESS) {
            read = RegQueryValueExA(printer, "Port", nullptr, &type, reinterpret_cast<BYTE*>(port),
                                    &size);
            RegCloseKey(printer);
        }
        // A printer without a "Port" value, or whose key vanished since it was listed, is skipped.
        // Any other failure, or a value that is not REG_SZ, ends the check, since that printer
        // might use one of the ports.
        if (read == ERROR_SUCCESS && type == REG_SZ) {
            out.push_back(port);
        } else if (read != ERROR_FILE_NOT_FOUND) {
            RegCloseKey(printers);
            failure = cannotTell(std::string("the port of printer ") + name + " could not be read",
                                 static_cast<DWORD>(read));
            return false;
        }
    }
    RegCloseKey(printers);
    // The loop stops on any status but success; only this one means that every printer was seen.
    if (status != ERROR_NO_MORE_ITEMS) {
        failure = cannotTell("the spooler's printers could not be read from its store",
                             static_cast<DWORD>(status));
        return false;
    }
    return true;
}

// The port's key name under "Ports" that equals `port` without regard to case, or empty.
std::string findPortKey(HKEY ports, const std::string& port) {
    char name[kPortNameChars];
    for (DWORD i = 0;; ++i) {
        DWORD cch = sizeof name;
        if (RegEnumKeyExA(ports, i, name, &cch, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            return {};
        if (lstrcmpiA(name, port.c_str()) == 0) return name;
    }
}

// A printer's port names: a pool ("A,B") uses each of its ports.
std::vector<std::string> portsOf(const std::string& all) {
    std::vector<std::string> ports;
    std::string one;
    // The added comma closes the last name: "LPT1:, LPT2:" gives "LPT1:" and "LPT2:". Leading
    // spaces and empty parts are dropped.
    for (char c : all + ",") {
        if (c != ',') {
            one += c;
            continue;
        }
        while (!one.empty() && one.front() == ' ') one.erase(0, 1);
        if (!one.empty()) ports.push_back(one);
        one.clear();
    }
    return ports;
}

Answer portsInUse(DWORD protocol, const std::string& monitorKey) {
    std::vector<std::string> printers;
    Answer answer;
    if (!printerPorts(printers, answer)) return answer;
    if (printers.empty()) return answer;
    Key portsKey(monitorKey + "\\Ports");
    if (portsKey.status() == ERROR_FILE_NOT_FOUND) return answer;  // the monitor has no ports
    if (!portsKey.get())
        return cannotTell("the monitor's ports could not be read", portsKey.status());
    for (const std::string& names : printers) {
        for (const std::string& port : portsOf(names)) {
            std::string keyName = findPortKey(portsKey.get(), port);
            // The port belongs to some other monitor.
            if (keyName.empty()) continue;
            Key portKey(monitorKey + "\\Ports\\" + keyName);
            if (!portKey.get())
                return cannotTell("the port " + keyName + " could not be read", portKey.status());
            DWORD value = 0, size = sizeof value;
            bool has = RegQueryValueExA(portKey.get(), "Protocol", nullptr, nullptr,
                                        reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS;
            // Protocol 0 takes any port of the monitor, 1 to 3 only a port whose stored "Protocol"
            // is equal, and higher numbers match none. Asked for 2, a port that stores 1 is passed
            // over and the search goes on.
            if (protocol == 0 || (protocol <= 3 && has && value == protocol))
                return {kUninstallInUse, {}};
        }
    }
    return answer;
}

// Works silently: a missing key, folder value or file just ends it, and the result of the deletion
// does not reach the answer.
void deleteSettingsFile(const std::string& monitorKey) {
    Key key(monitorKey);
    char folder[kFolderBytes] = {};
    DWORD size = sizeof folder - 1;
    if (!key.get() || RegQueryValueExA(key.get(), "InstallFolder", nullptr, nullptr,
                                       reinterpret_cast<BYTE*>(folder), &size) != ERROR_SUCCESS)
        return;
    std::string path = std::string(folder) + "\\jobwatch.ini";
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    FindClose(search);
    // The name matches without regard to case; the file goes by the name it has.
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        lstrcmpiA(found.cFileName, "jobwatch.ini") == 0)
        DeleteFileA((std::string(folder) + "\\" + found.cFileName).c_str());
}

}  // namespace

extern "C" int UnInstallCheckEx(void*, DWORD protocol, LPCSTR monitorKey, char* reason,
                                DWORD reasonSize) {
    std::string key = monitorKey ? monitorKey : "";
    Answer answer = portsInUse(protocol, key);
    // Only for protocol 0, as "not in use" for a single protocol says nothing about ports of the
    // others.
    if (answer.result == kUninstallNotInUse && protocol == 0) deleteSettingsFile(key);
    // Cuts the text to reasonSize - 1 characters and terminates it; without a reason the caller
    // gets an empty string.
    if (reason && reasonSize > 0)
        lstrcpynA(reason, answer.reason.c_str(), static_cast<int>(reasonSize));
    return answer.result;
}

extern "C" int UnInstallCheck(void* reserved, DWORD protocol, LPCSTR monitorKey) {
    int result = UnInstallCheckEx(reserved, protocol, monitorKey, nullptr, 0);
    // "In use" and "cannot tell" both become -1, so a caller that must tell them apart needs
    // UnInstallCheckEx.
    return result == kUninstallNotInUse ? 0 : -1;
}
