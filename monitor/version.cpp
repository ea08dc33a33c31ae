// GetLprVersion: the monitor's own version against the one the installer recorded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "monitor/port_monitor.h"

namespace {

// Reports the module's own three version numbers in the caller's OSVERSIONINFOA and compares them
// with those recorded in the registry. The module's numbers come from its version resource, and
// what cannot be read on either side stays zero. The structure is filled even when the two differ;
// the return value and last error then tell the caller so.
constexpr DWORD kVersionRecordSize = 148;
constexpr DWORD kVersionPlatformId = 4;
constexpr const char* kMonitorKey =
    "SYSTEM\\CurrentControlset\\Control\\Print\\Monitors\\Tarel Portwise 2.0";

// The three numbers of the module's "SpecialBuild" string ("2,0,1" or "2 0 1").
bool fileVersion(int numbers[3]) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(portmux::monitor().module, path, sizeof path);
    if (n == 0 || n >= sizeof path) return false;
    DWORD size = GetFileVersionInfoSizeA(path, nullptr);
    std::vector<char> block(size);
    void* value = nullptr;
    UINT length = 0;
    if (!size || !GetFileVersionInfoA(path, 0, size, block.data()) ||
        !VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length) || length < 4)
        return false;
    // Language and code page, which name the string block: 0x0409 and 0x04B0 give
    // "\StringFileInfo\040904B0\SpecialBuild".
    WORD translation[2];
    std::memcpy(translation, value, 4);
    char name[64];
    std::snprintf(name, sizeof name, "\\StringFileInfo\\%04X%04X\\SpecialBuild", translation[0],
                  translation[1]);
    if (!VerQueryValueA(block.data(), name, &value, &length)) return false;
    std::string text(static_cast<char*>(value));
    int found = 0;
    // For "2,0,1", atoi reads 2 and stops at the comma; the search then moves to the next
    // separator and past it, to 0 and then 1. Runs of separators count as one, and a fourth number
    // is ignored.
    for (size_t at = text.find_first_not_of(" ,"); at != std::string::npos && found < 3;
         at = text.find_first_not_of(" ,", at)) {
        numbers[found++] = std::atoi(text.c_str() + at);
        at = text.find_first_of(" ,", at);
    }
    return found == 3;
}

DWORD registryNumber(HKEY key, const char* name) {
    DWORD value = 0, size = sizeof value;
    if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
        ERROR_SUCCESS)
        return 0;
    return value;
}

}  // namespace

PORTWISE_EXPORT BOOL GetLprVersion(LPOSVERSIONINFOA info) {
    // 148 is the size of OSVERSIONINFOA: five DWORDs and 128 characters. The caller must set it
    // beforehand; the longer EX form is refused.
    if (!info || info->dwOSVersionInfoSize != kVersionRecordSize) return FALSE;
    int file[3] = {};
    fileVersion(file);
    DWORD installed[3] = {};
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMonitorKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        installed[0] = registryNumber(key, "MajorVersion");
        installed[1] = registryNumber(key, "MinorVersion");
        installed[2] = registryNumber(key, "BuildNumber");
        RegCloseKey(key);
    }
    info->dwMajorVersion = static_cast<DWORD>(file[0]);
    info->dwMinorVersion = static_cast<DWORD>(file[1]);
    info->dwBuildNumber = static_cast<DWORD>(file[2]);
    info->dwPlatformId = kVersionPlatformId;
    // 2, 0 and 1 become "2.00.001".
    std::snprintf(info->szCSDVersion, sizeof info->szCSDVersion, "%d.%02d.%03d", file[0], file[1],
                  file[2]);
    bool same = installed[0] == info->dwMajorVersion && installed[1] == info->dwMinorVersion &&
                installed[2] == info->dwBuildNumber;
    SetLastError(same ? ERROR_SUCCESS : ERROR_BAD_ENVIRONMENT);
    return same ? TRUE : FALSE;
}
