// UnInstallCheck: whether any printer still prints through a port of the monitor.
#include "uninstall/uninstall.h"

#include <string>
#include <vector>

#include "spooler/winspool.h"
#include "win/windows.h"

namespace {

constexpr DWORD kPortNameChars = 1024;
constexpr DWORD kFolderBytes = 261;

class Key {
public:
    explicit Key(const std::string& path) {
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key_) !=
            ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

template <typename Enum>
std::vector<BYTE> list(Enum call, DWORD& count) {
    DWORD needed = 0;
    count = 0;
    call(nullptr, 0, &needed, &count);
    std::vector<BYTE> buffer(needed);
    if (!call(buffer.data(), needed, &needed, &count)) return {};
    return buffer;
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
std::vector<std::string> portsOf(const char* names) {
    std::vector<std::string> ports;
    std::string all = names ? names : "", one;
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

int portsInUse(DWORD protocol, const std::string& monitorKey) {
    DWORD printerCount = 0, portCount = 0;
    auto printers = list(
        [](LPBYTE b, DWORD n, LPDWORD need, LPDWORD ret) {
            return EnumPrintersA(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, b, n,
                                 need, ret);
        },
        printerCount);
    auto ports = list([](LPBYTE b, DWORD n, LPDWORD need,
                         LPDWORD ret) { return EnumPortsA(nullptr, 2, b, n, need, ret); },
                      portCount);
    if (printers.empty() || ports.empty()) return 0;
    Key portsKey(monitorKey + "\\Ports");
    if (!portsKey.get()) return 0;
    auto* info = reinterpret_cast<PRINTER_INFO_2A*>(printers.data());
    for (DWORD i = 0; i < printerCount; ++i) {
        for (const std::string& port : portsOf(info[i].pPortName)) {
            std::string keyName = findPortKey(portsKey.get(), port);
            if (keyName.empty()) continue;
            Key portKey(monitorKey + "\\Ports\\" + keyName);
            if (!portKey.get()) return 0;
            DWORD value = 0, size = sizeof value;
            bool has = RegQueryValueExA(portKey.get(), "Protocol", nullptr, nullptr,
                                        reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS;
            if (protocol == 0 || (protocol <= 3 && has && value == protocol)) return -1;
        }
    }
    return 0;
}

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

extern "C" int UnInstallCheck(void*, DWORD protocol, LPCSTR monitorKey) {
    std::string key = monitorKey ? monitorKey : "";
    int result = portsInUse(protocol, key);
    if (result == 0 && protocol == 0) deleteSettingsFile(key);
    return result;
}
