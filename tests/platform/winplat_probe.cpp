// A second process for the platform tests: writes registry keys, holds named mutexes.
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win/windows.h"

namespace {

// Carries out one command per run and prints the outcome as a line for the calling test to
// compare; the command's return value becomes the exit code. main first gives up root if asked,
// then picks the function. Commands that stay alive, holding a mutex or running a window, flush
// after every line, because output to a pipe is buffered and the test is waiting for it.
int writeRegistry() {
    HKEY key;
    DWORD disposition = 0;
    // Only backslashes separate keys, so the whole address with its slashes is the name of a
    // single key.
    LSTATUS opened =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe\\http://host:631/ipp/print", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition);
    if (opened != ERROR_SUCCESS) {
        std::printf("error %ld\n", static_cast<long>(opened));
        return 2;
    }
    const char text[] = "Grüße";
    DWORD count = 42;
    // The zero in the middle shows whether the value is kept by its size or cut like a string.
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
    // An abandoned mutex counts as a failure here too: "held" is printed only after a plain
    // acquisition.
    if (WaitForSingleObject(mutex, 10000) != WAIT_OBJECT_0) return 3;
    std::printf("held\n");
    std::fflush(stdout);
    pause();  // until the test kills this process
    return 0;
}

int tryMutex(const char* name) {
    // Opens and never creates, so asking about a name does not bring it into being.
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (!mutex) {
        std::printf("missing %u\n", GetLastError());
        return 0;
    }
    // Does not wait. If it gets the mutex it does not release it; the process ends right after.
    DWORD r = WaitForSingleObject(mutex, 0);
    std::printf("%s\n", r == WAIT_OBJECT_0    ? "acquired"
                        : r == WAIT_ABANDONED ? "abandoned"
                                              : "busy");
    return 0;
}

LRESULT printMessages(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_CREATE comes while the window is being created, so printing it would put a line ahead of
    // "ready". Returning 0 lets the creation go on.
    if (message == WM_CREATE || message == WM_DESTROY) return 0;
    // Only ends the message loop; window() destroys the window afterwards.
    if (message == WM_CLOSE) {
        PostQuitMessage(0);
        return 0;
    }
    if (message == 0x801) {  // carries a mapping: show its first bytes and close it
        auto mapping = reinterpret_cast<HANDLE>(lParam);
        // Size 0 maps the whole object. The text is printed up to its null, which the sender has
        // to have put there.
        char* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
        // Tried only to learn whether the handle allows writing; nothing is written.
        void* writable = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
        std::printf("map %u %lu %s%s\n", message, static_cast<unsigned long>(wParam),
                    view ? view : "(none)", writable ? " (writable)" : "");
        if (view) UnmapViewOfFile(view);
        if (writable) UnmapViewOfFile(writable);
        CloseHandle(mapping);
    } else {
        std::printf("msg %u %lu %ld\n", message, static_cast<unsigned long>(wParam),
                    static_cast<long>(lParam));
    }
    std::fflush(stdout);
    return 0;
}

// A top-level window that prints what it is sent until WM_CLOSE.
int window(const char* className, const char* title) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = printMessages;
    wc.lpszClassName = className;
    RegisterClassA(&wc);
    HWND h =
        CreateWindowExA(0, className, title, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    // The same hex form that the post command takes for its window.
    std::printf("ready %llx\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
    std::fflush(stdout);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0)) DispatchMessageA(&msg);
    DestroyWindow(h);
    return 0;
}

// wParam and lParam are fixed at 1 and 2. "posted" says only that the call succeeded here, not
// that the window got the message.
int post(const char* window, UINT message) {
    auto h = reinterpret_cast<HWND>(std::strtoull(window, nullptr, 16));
    std::printf("%s\n", PostMessageA(h, message, 1, 2) ? "posted" : "refused");
    return 0;
}

// Whether this process may open the file to read it: "opened", or "denied <errno>".
int openFile(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("denied %d\n", errno);
        return 0;
    }
    close(fd);
    std::printf("opened\n");
    return 0;
}

bool becomeNobody() {
    // The order matters: changing groups needs root, which setuid gives up, so it comes last. If a
    // step fails, main exits with 3 and runs no command as the wrong user.
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--nobody") {
        if (!becomeNobody()) return 3;
        // Drops the option, so the commands find their arguments at the same places with or
        // without it.
        ++argv, --argc;
    }
    std::string command = argc > 1 ? argv[1] : "";
    // With too few arguments a command matches nothing and ends at the usage text, with exit code
    // 1.
    if (command == "window" && argc > 3) return window(argv[2], argv[3]);
    if (command == "post" && argc > 3)
        return post(argv[2], static_cast<UINT>(std::strtoul(argv[3], nullptr, 0)));
    if (command == "reg-write") return writeRegistry();
    if (command == "mutex-hold" && argc > 2) return holdMutex(argv[2]);
    if (command == "mutex-try" && argc > 2) return tryMutex(argv[2]);
    if (command == "open" && argc > 2) return openFile(argv[2]);
    std::fprintf(stderr,
                 "usage: winplat_probe [--nobody] reg-write | mutex-hold NAME | mutex-try NAME |"
                 " open PATH\n");
    return 1;
}
