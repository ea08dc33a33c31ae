// A second process for the platform tests: writes registry keys, holds named mutexes.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "win/windows.h"

namespace {

int writeRegistry() {
    HKEY key;
    DWORD disposition = 0;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe\\http://host:631/ipp/print", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition) != ERROR_SUCCESS)
        return 2;
    const char text[] = "Grüße";
    DWORD count = 42;
    const BYTE blob[] = {1, 2, 3, 0, 255};
    LSTATUS a =
        RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
    LSTATUS b = RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count),
                               sizeof count);
    LSTATUS c = RegSetValueExA(key, "Blob", 0, REG_BINARY, blob, sizeof blob);
    RegCloseKey(key);
    std::printf("%s\n", disposition == REG_CREATED_NEW_KEY ? "created" : "opened");
    return a || b || c ? 3 : 0;
}

int holdMutex(const char* name) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (!mutex) return 2;
    if (WaitForSingleObject(mutex, 10000) != WAIT_OBJECT_0) return 3;
    std::printf("held\n");
    std::fflush(stdout);
    pause();  // until the test kills this process
    return 0;
}

int tryMutex(const char* name) {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (!mutex) {
        std::printf("missing %u\n", GetLastError());
        return 0;
    }
    DWORD r = WaitForSingleObject(mutex, 0);
    std::printf("%s\n", r == WAIT_OBJECT_0    ? "acquired"
                        : r == WAIT_ABANDONED ? "abandoned"
                                              : "busy");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "reg-write") return writeRegistry();
    if (command == "mutex-hold" && argc > 2) return holdMutex(argv[2]);
    if (command == "mutex-try" && argc > 2) return tryMutex(argv[2]);
    std::fprintf(stderr, "usage: winplat_probe reg-write | mutex-hold NAME | mutex-try NAME\n");
    return 1;
}
