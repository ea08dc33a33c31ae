// Windows and messages within a process and across processes, with mapped memory handed over.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "needs.h"
#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::Child;
using testing_support::runProgram;
using testing_support::TempHome;

// Tests windows made in this process and one that belongs to a child winplat_probe. The local ones
// answer through two procedures: this one doubles wParam so that a reply proves it ran, and
// treeProc writes to the vector that treeLog points to, which a test must set before creating such
// a window. Their messages are handled while the test thread sends, gets or peeks. For the child's
// window, the lines it prints show which messages arrived and in what order.
LRESULT echoProc(HWND, UINT message, WPARAM wParam, LPARAM) {
    return message == WM_USER ? static_cast<LRESULT>(wParam * 2) : 0;
}

TEST(Messages, QueuesTimersAndSendAcrossThreads) {
    TempHome home;
    WNDCLASSA wc{};
    wc.lpfnWndProc = echoProc;
    wc.lpszClassName = "EchoWindow";
    ASSERT_NE(RegisterClassA(&wc), 0);
    // Registered as "EchoWindow": class names are matched without regard to case.
    HWND window =
        CreateWindowExA(0, "echowindow", "Echo", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(SendMessageA(window, WM_USER, 21, 0), 42);

    // From another thread a send waits until this thread's loop answers it.
    LRESULT fromThread = 0;
    std::thread other([&] {
        // The post is made only after the send has returned, so the main thread has to answer the
        // send inside GetMessageA before there is a message to get.
        fromThread = SendMessageA(window, WM_USER, 5, 0);
        PostMessageA(window, WM_USER + 1, 7, 8);
    });
    MSG msg;
    ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));  // answers the send on the way
    // fromThread is written by the other thread and may only be read after the join.
    other.join();
    EXPECT_EQ(fromThread, 10);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 1));
    EXPECT_EQ(msg.wParam, 7u);

    winplat::ManualTickSource clock(1000);
    winplat::setTickSource(&clock);
    // Set at tick 1000 for 500 ms, so it is due at 1500: nothing yet at 1000, one WM_TIMER with
    // the timer's id in wParam after the advance.
    SetTimer(window, 9, 500, nullptr);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    clock.advance(500);
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(msg.wParam, 9u);
    EXPECT_TRUE(KillTimer(window, 9));
    clock.advance(1000);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    // The clock is a local object, so it is uninstalled before it goes out of scope.
    winplat::setTickSource(nullptr);

    PostQuitMessage(3);
    // WM_QUIT makes GetMessageA return FALSE, with the exit code in wParam.
    EXPECT_FALSE(GetMessageA(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(IsWindow(window));
}

// Records the messages a window gets that tell its life and state.
std::vector<std::string>* treeLog = nullptr;
LRESULT treeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const char* name = message == WM_DESTROY     ? "destroy"
                       : message == WM_NCDESTROY ? "ncdestroy"
                       : message == WM_ENABLE    ? "enable"
                                                 : nullptr;
    // The control id tells the windows apart in the log; the top window has none and shows as 0.
    if (name) treeLog->push_back(std::string(name) + " " + std::to_string(GetDlgCtrlID(window)));
    return DefWindowProcA(window, message, wParam, lParam);
}

TEST(Windows, ChildrenAttributesAndTheirEnd) {
    TempHome home;
    std::vector<std::string> log;
    treeLog = &log;
    WNDCLASSA wc{};
    wc.lpfnWndProc = treeProc;
    wc.cbWndExtra = 16;
    wc.lpszClassName = "TreeWindow";
    ASSERT_NE(RegisterClassA(&wc), 0);
    HWND top = CreateWindowExA(0, "TreeWindow", "Top", WS_POPUP | WS_VISIBLE, 10, 20, 300, 200,
                               nullptr, nullptr, nullptr, nullptr);
    // For a child window the menu argument carries its control id.
    auto child = [&](HWND parent, int id, DWORD style) {
        return CreateWindowExA(0, "TreeWindow", "", WS_CHILD | style, 5, 5, 50, 20, parent,
                               reinterpret_cast<HANDLE>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    };
    // The tree is top with a (1) and b (2), and inner (3) inside a. Only b is hidden. Siblings
    // keep the order of creation, so a is the first child and b comes next.
    HWND a = child(top, 1, WS_VISIBLE), b = child(top, 2, 0), inner = child(a, 3, WS_VISIBLE);
    EXPECT_EQ(GetParent(inner), a);
    EXPECT_EQ(GetAncestor(inner, GA_ROOT), top);
    EXPECT_EQ(GetWindow(top, GW_CHILD), a);
    EXPECT_EQ(GetWindow(a, GW_HWNDNEXT), b);
    EXPECT_EQ(GetDlgItem(top, 2), b);
    EXPECT_TRUE(IsChild(top, inner));
    EXPECT_TRUE(IsWindowVisible(inner));
    EXPECT_FALSE(IsWindowVisible(b));
    RECT r;
    ASSERT_TRUE(GetWindowRect(inner, &r));
    EXPECT_EQ(r.left, 20);  // 10 + 5 + 5
    EXPECT_EQ(r.top, 30);

    SetWindowLongPtrA(a, 8, 42);  // the class's extra bytes
    EXPECT_EQ(GetWindowLongPtrA(a, 8), 42);
    // 0 is also a valid stored value, so only the last error can tell a failure; it is cleared
    // first. The value takes 8 bytes: offset 8 just fits the 16 extra ones, offset 9 would end at
    // 17.
    SetLastError(0);
    GetWindowLongPtrA(a, 9);  // past them
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(SetPropA(a, "PROTOCOL_PAGE", reinterpret_cast<HANDLE>(7)));
    EXPECT_EQ(GetPropA(a, "protocol_page"), reinterpret_cast<HANDLE>(7));
    EXPECT_EQ(RemovePropA(a, "PROTOCOL_PAGE"), reinterpret_cast<HANDLE>(7));
    EXPECT_EQ(GetPropA(a, "PROTOCOL_PAGE"), nullptr);

    // The title goes through WM_SETTEXT, which DefWindowProcA keeps.
    EXPECT_TRUE(SetWindowTextA(b, "Queue"));
    char text[16];
    GetWindowTextA(b, text, sizeof text);
    EXPECT_STREQ(text, "Queue");

    // Returns whether the window was disabled before, not whether the call worked: FALSE the first
    // time, TRUE the second.
    EXPECT_FALSE(EnableWindow(a, FALSE));
    EXPECT_TRUE(EnableWindow(a, FALSE));  // already disabled: no second message
    EXPECT_FALSE(IsWindowEnabled(a));
    SetTimer(inner, 1, 100, nullptr);
    // Drops what creating and disabling logged, leaving only the messages of the destruction.
    log.clear();
    EXPECT_TRUE(DestroyWindow(top));
    // A window hears WM_DESTROY before its children and WM_NCDESTROY after them, so each subtree
    // is bracketed: 3 inside 1, then 2, all inside 0.
    EXPECT_EQ(log, (std::vector<std::string>{"destroy 0", "destroy 1", "destroy 3", "ncdestroy 3",
                                             "ncdestroy 1", "destroy 2", "ncdestroy 2",
                                             "ncdestroy 0"}));
    EXPECT_FALSE(IsWindow(inner));
    EXPECT_FALSE(KillTimer(inner, 1));  // its timer went with it
    UnregisterClassA("TreeWindow", nullptr);
    treeLog = nullptr;
}

class OtherProcessWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // The child prints this line after creating its window, so waiting for it keeps
        // FindWindowA from looking too early. rfind at position 0 is a test for the prefix.
        ASSERT_EQ(viewer.readLine().rfind("ready ", 0), 0u);
        window = FindWindowA("TarelMonitorView", nullptr);
        ASSERT_NE(window, nullptr);
    }
    // Declared before viewer, so the home is made before the child starts and removed after the
    // child object is gone.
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

    // No file behind it, just shared memory of 1372 bytes.
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1372, nullptr);
    ASSERT_NE(mapping, nullptr);
    char* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    std::strcpy(view, "job map");
    FlushViewOfFile(view, 1372);
    UnmapViewOfFile(view);
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
    HANDLE there = nullptr;
    // A handle value means something only in its own process, so the duplicate is made in the
    // child and its value sent as lParam. The child closes that one; the original is closed here.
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
    // Bare hex digits, as the probe's post command reads them in base 16.
    std::snprintf(hwnd, sizeof hwnd, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)));
    auto r = runProgram("winplat_probe", {"--nobody", "post", hwnd, "0x805"});
    EXPECT_EQ(r.out, "posted\n");  // it left the sender, but the window's channel drops it
    // Posted after the foreign message. Had that one got through, the next line read would be its
    // "msg 2053 1 2".
    ASSERT_TRUE(PostMessageA(window, 0x806, 9, 9));
    EXPECT_EQ(viewer.readLine(), "msg 2054 9 9");  // the next message is ours, not the other user's
    // Killed, so the window never gets to destroy itself; IsWindow must notice the end of its
    // process.
    viewer.kill(SIGKILL);
    viewer.wait();
    EXPECT_FALSE(IsWindow(window));
}

}  // namespace
