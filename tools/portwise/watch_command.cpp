// "portwise watch": a terminal status view. It registers the status monitor's window, reads the
// job-monitor messages and their records as the status monitor does, and prints a line for each.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "commands.h"
#include "portkit/job_map.h"
#include "win/windows.h"

namespace portwise {
namespace {

// Takes the status monitor's place in the session: runWatch creates a window of the monitor's
// class, and the messages sent to it reach watchProc through the message loop, which has show
// print them. Records arrive as file-mapping handles and are copied out while the monitor mutex is
// held. The state is one global because both the window procedure and the signal thread need it.
// The mutex and the window must exist before the loop starts, and the loop ends on a quit message,
// posted after the last counted message or on WM_CLOSE.
struct WatchState {
    HWND window = nullptr;
    HANDLE mutex = nullptr;
    long remaining = -1;  // messages still to show; -1 for no end
    bool dump = false;
};
WatchState watch;

std::string hex(const BYTE* data, size_t size) {
    std::string out;
    // Two digits and the terminator: 0x0a becomes "0a".
    char byte[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        out += byte;
    }
    return out;
}

// Copies a record out of the handle the message carries, under the monitor mutex, and closes it.
template <typename Record>
bool readRecord(LPARAM handleValue, Record& out) {
    auto handle = reinterpret_cast<HANDLE>(handleValue);
    // A size of 0 maps the whole section. The caller must already hold the mutex, as nothing is
    // locked here.
    const void* view = MapViewOfFile(handle, FILE_MAP_READ, 0, 0, 0);
    if (view) {
        std::memcpy(&out, view, sizeof out);
        UnmapViewOfFile(view);
    }
    // Closed even when mapping failed, so the handle is used up either way and the caller must not
    // touch it again.
    CloseHandle(handle);
    return view != nullptr;
}

std::string text(const CHAR* field) {
    // The bound keeps a field that is filled to its last byte, with no terminator, from being read
    // past its end.
    return std::string(field, strnlen(field, kMapTextSize));
}

void show(UINT message, WPARAM wParam, LPARAM lParam) {
    std::string line =
        std::to_string(message) + " printer " + std::to_string(wParam & 0xFFFF) + ": ";
    // These three messages carry a handle to a _tagComMap and the two IPP ones a handle to a
    // _tagComIppJobMap. For the others lParam is printed as a number, so a new message with a
    // record must be added here or its handle is never closed.
    bool record =
        message == kMsgJobStart || message == kMsgJobChanged || message == kMsgPortDeleted;
    bool ipp = message == kMsgIppJobKnown || message == kMsgIppJobState;
    if (record || ipp || message == kMsgTransferEnded || message == kMsgTransferRetried)
        WaitForSingleObject(watch.mutex, INFINITE);
    std::string dump;
    if (record) {
        _tagComMap map{};
        if (readRecord(lParam, map)) {
            line += "printer=\"" + text(map.PrinterName) + "\" port=\"" + text(map.PortName) +
                    "\" job=" + std::to_string(map.Job.JobId) + " document=\"" +
                    text(map.Job.pDocument) + "\" user=\"" + text(map.Job.pUserName) + "\"";
            if (watch.dump) dump = hex(reinterpret_cast<BYTE*>(&map), sizeof map);
        } else {
            line += "(record unreadable)";
        }
    } else if (ipp) {
        _tagComIppJobMap map{};
        if (readRecord(lParam, map))
            line += "uri=\"" + std::string(map.JobUri, strnlen(map.JobUri, sizeof map.JobUri)) +
                    "\" state=" + std::to_string(map.JobState) + " reason=\"" +
                    text(map.JobStateReason) + "\" port=\"" + text(map.PortName) + "\"";
    } else {
        line += std::to_string(static_cast<long long>(lParam));
    }
    // The condition must stay the same as the one that took the mutex. By now the line is built
    // from the local copy, so printing to a slow terminal does not keep others waiting.
    if (record || ipp || message == kMsgTransferEnded || message == kMsgTransferRetried)
        ReleaseMutex(watch.mutex);
    std::printf("%s\n", line.c_str());
    if (!dump.empty()) std::printf("%s\n", dump.c_str());
    // Shows the line at once, also when the output goes to a pipe.
    std::fflush(stdout);
}

LRESULT watchProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= kMsgJobStart && message <= kMsgTransferRetried) {
        show(message, wParam, lParam);
        // With --count 2 the first message takes remaining to 1 and the second to 0, which ends
        // the loop. The starting value -1 fails the first test and so never counts down.
        if (watch.remaining > 0 && --watch.remaining == 0) PostQuitMessage(0);
        return 0;
    }
    if (message == WM_CLOSE) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

int runWatch(const Args& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--dump") {
            watch.dump = true;
        } else if (args[i] == "--count" && i + 1 < args.size()) {
            watch.remaining = std::strtol(args[++i].c_str(), nullptr, 10);
            if (watch.remaining <= 0) return fail(kExitUsage, "bad count '" + args[i] + "'");
        } else {
            return fail(kExitUsage, "usage: portwise watch [--count N] [--dump]");
        }
    }
    // The test is by window class, which this command registers too, so a second watch is refused
    // while the first has its window.
    if (FindWindowA(kMonitorWindowClass, nullptr))
        return fail(kExitFailed, "a status monitor is already running");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before the thread below starts, because it inherits this mask and sigwait needs the
    // signals blocked. Otherwise Ctrl+C could end the process by its default action, skipping the
    // cleanup after the loop.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    watch.mutex = CreateMutexA(nullptr, FALSE, kMonitorMutexName);
    WNDCLASSA wc{};
    wc.lpfnWndProc = watchProc;
    wc.lpszClassName = kMonitorWindowClass;
    RegisterClassA(&wc);
    watch.window = CreateWindowExA(0, kMonitorWindowClass, "Portwise Watch", 0, 0, 0, 0, 0, nullptr,
                                   nullptr, nullptr, nullptr);
    if (!watch.window || !watch.mutex)
        return fail(kExitFailed, "cannot open the status monitor window");
    // The set is captured by value since the detached thread can outlive this function's locals.
    // It posts WM_CLOSE to the window because PostQuitMessage would reach only the queue of the
    // thread that calls it.
    std::thread([set] {
        int signal = 0;
        sigwait(&set, &signal);
        PostMessageA(watch.window, WM_CLOSE, 0, 0);
    }).detach();
    std::printf("watching\n");
    std::fflush(stdout);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0)) DispatchMessageA(&msg);
    DestroyWindow(watch.window);
    CloseHandle(watch.mutex);
    return kExitOk;
}

}  // namespace portwise
