// Windows and messages within a process and across processes, with mapped memory handed over.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "child_process.h"
#include "needs.h"
#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::Child;
using testing_support::runProgram;
using testing_support::TempHome;

LRESULT echoProc(HWND, UINT message, WPARAM wParam, LPARAM) {
    return message == WM_USER ? static_cast<LRESULT>(wParam * 2) : 0;
}

TEST(Messages, QueuesTimersAndSendAcrossThreads) {
    TempHome home;
    WNDCLASSA wc{};
    wc.lpfnWndProc = echoProc;
    wc.lpszClassName = "EchoWindow";
    ASSERT_NE(RegisterClassA(&wc), 0);
    HWND window =
        CreateWindowExA(0, "echowindow", "Echo", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(SendMessageA(window, WM_USER, 21, 0), 42);

    // From another thread a send waits until this thread's loop answers it.
    LRESULT fromThread = 0;
    std::thread other([&] {
        fromThread = SendMessageA(window, WM_USER, 5, 0);
        PostMessageA(window, WM_USER + 1, 7, 8);
    });
    MSG msg;
    ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));  // answers the send on the way
    other.join();
    EXPECT_EQ(fromThread, 10);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 1));
    EXPECT_EQ(msg.wParam, 7u);

    winplat::ManualTickSource clock(1000);
    winplat::setTickSource(&clock);
    SetTimer(window, 9, 500, nullptr);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    clock.advance(500);
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(msg.wParam, 9u);
    EXPECT_TRUE(KillTimer(window, 9));
    clock.advance(1000);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    winplat::setTickSource(nullptr);

    PostQuitMessage(3);
    EXPECT_FALSE(GetMessageA(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(IsWindow(window));
}

class OtherProcessWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(viewer.readLine().rfind("ready ", 0), 0u);
        window = FindWindowA("TarelMonitorView", nullptr);
        ASSERT_NE(window, nullptr);
    }
    TempHome home;
    Child viewer{"winplat_probe", {"window", "TarelMonitorView", "Status Monitor"}};
    HWND window = nullptr;
};

TEST_F(OtherProcessWindow, IsFoundPostedToAndHandedMemory) {
    char text[64];
    EXPECT_EQ(GetClassNameA(window, text, sizeof text), 16);
    EXPECT_STREQ(text, "TarelMonitorView");
    GetWindowTextA(window, text, sizeof text);
    EXPECT_STREQ(text, "Status Monitor");
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    EXPECT_EQ(pid, static_cast<DWORD>(viewer.pid()));

    ASSERT_TRUE(PostMessageA(window, 0x804, 7, 123));
    EXPECT_EQ(viewer.readLine(), "msg 2052 7 123");

    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1372, nullptr);
    ASSERT_NE(mapping, nullptr);
    char* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    std::strcpy(view, "job map");
    FlushViewOfFile(view, 1372);
    UnmapViewOfFile(view);
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
    HANDLE there = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), mapping, process, &there, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(PostMessageA(window, 0x801, 5, reinterpret_cast<LPARAM>(there)));
    EXPECT_EQ(viewer.readLine(), "map 2049 5 job map");  // and only to read: not "(writable)"
    CloseHandle(process);
    CloseHandle(mapping);

    PostMessageA(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(viewer.wait(), 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(PostMessageA(window, 0x804, 1, 1));
}

TEST_F(OtherProcessWindow, RefusesPostsFromAnotherUser) {
    if (geteuid() != 0) SKIP_OUTSIDE_CI("needs root to act as another user");
    chmod(home.path().c_str(),
          0755);  // the other user can find the window: only the channel's check stops it
    char hwnd[32];
    std::snprintf(hwnd, sizeof hwnd, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)));
    auto r = runProgram("winplat_probe", {"--nobody", "post", hwnd, "0x805"});
    EXPECT_EQ(r.out, "posted\n");  // it left the sender, but the window's channel drops it
    ASSERT_TRUE(PostMessageA(window, 0x806, 9, 9));
    EXPECT_EQ(viewer.readLine(), "msg 2054 9 9");  // the next message is ours, not the other user's
    viewer.kill(SIGKILL);
    viewer.wait();
    EXPECT_FALSE(IsWindow(window));
}

}  // namespace
