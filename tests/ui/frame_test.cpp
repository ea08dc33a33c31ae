// The dialog framework of the common library: CCmDlg's dispatch and message box, the parent a
// wait shows over, and the wait-progress window on the caller's thread and on threads of its own.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "portkit/dialog_frame.h"
#include "ui_fixture.h"

namespace {

using ui_test::UiTest;
using winui::ScriptedUser;

// A dialog that records which handlers ran and what OnCommand answered.
class RecordingDialog : public CCmDlg {
public:
    std::vector<std::string> calls;
    std::vector<BOOL> commandResults;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
        BOOL r = CCmDlg::OnCommand(wParam, lParam);
        if (HIWORD(wParam) == BN_CLICKED) commandResults.push_back(r);
        return r;
    }
    void OnCmdOK() override {
        calls.push_back("ok");
        CCmDlg::OnCmdOK();
    }
    void OnCmdCancel() override {
        calls.push_back("cancel");
        CCmDlg::OnCmdCancel();
    }
    BOOL OnCmdUser(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_USER + 1) EndDialog(m_hWnd, IDOK);
        return CCmDlg::OnCmdUser(message, wParam, lParam);
    }
    void OnNcDestroy() override { calls.push_back("ncdestroy"); }
};

TEST_F(UiTest, CCmDlgDispatchesCommandsToItsHandlers) {
    struct Case {
        int button;
        int result;
        std::vector<std::string> calls;
    } cases[] = {{IDOK, IDOK, {"ok", "ncdestroy"}}, {IDCANCEL, 0, {"cancel", "ncdestroy"}}};
    for (auto& c : cases) {
        ScriptedUser user;
        RecordingDialog dialog;
        user.check(1004).click(c.button);
        EXPECT_EQ(dialog.DoModal(library, nullptr, MAKEINTRESOURCEA(100)), c.result);
        EXPECT_EQ(dialog.calls, c.calls);
        // The check box is any other command: TRUE; OK and Cancel answer FALSE.
        EXPECT_EQ(dialog.commandResults, (std::vector<BOOL>{TRUE, FALSE}));
    }
}

TEST_F(UiTest, CCmDlgMessageBoxFormatsItsStringUnderTheLibraryCaption) {
    class Dialog : public CCmDlg {
    public:
        BOOL OnInitDialog(WPARAM, LPARAM) override {
            MessageBoxA(m_hWnd, GetDlgItem(m_hWnd, 1002), 2, MB_OK | MB_ICONWARNING, 75, "10 to 60");
            MessageBoxA(m_hWnd, nullptr, 0, MB_OK);
            focusAfter = GetDlgCtrlID(GetFocus());
            EndDialog(m_hWnd, IDOK);
            return FALSE;
        }
        int focusAfter = 0;
    } dialog;
    ScriptedUser user;
    user.answer(IDOK).answer(IDOK);
    EXPECT_EQ(dialog.DoModal(library, nullptr, MAKEINTRESOURCEA(100)), IDOK);
    auto shown = user.messageBoxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, "The value 75 is out of range (10 to 60).");
    EXPECT_EQ(shown[0].caption, CmGetWindowCaption());
    EXPECT_EQ(shown[0].type, MB_OK | MB_ICONWARNING);
    EXPECT_EQ(shown[1].text, "EROOR");
    EXPECT_EQ(dialog.focusAfter, 1002);
}

TEST_F(UiTest, GetTrueParentWindowClimbsChildWindowsOnly) {
    HWND host = CreateDialogParamA(library, MAKEINTRESOURCEA(120), nullptr,
                                   [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
    ASSERT_NE(host, nullptr);
    HWND page = CreateDialogParamA(library, MAKEINTRESOURCEA(121), host,
                                   [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
    ASSERT_NE(page, nullptr);
    HWND edit = GetDlgItem(page, 211);
    EXPECT_EQ(GetTrueParentWindow(edit), host);
    EXPECT_EQ(GetTrueParentWindow(page), host);
    HWND owned = CreateDialogParamA(library, MAKEINTRESOURCEA(100), host,
                                    [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
    EXPECT_EQ(GetParent(owned), host);  // an owned popup is its own top
    EXPECT_EQ(GetTrueParentWindow(owned), owned);
    EXPECT_EQ(GetTrueParentWindow(nullptr), nullptr);
    DestroyWindow(owned);
    DestroyWindow(host);
    EXPECT_FALSE(IsWindow(edit));
}

void pump() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

TEST_F(UiTest, ModelessProgressShowsPassingTimeAndCounts) {
    winplat::ManualTickSource clock(1000);
    winplat::setTickSource(&clock);
    HWND parent = CreateDialogParamA(library, MAKEINTRESOURCEA(100), nullptr,
                                     [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
    ASSERT_TRUE(IsWindowVisible(parent));
    {
        CRespWait wait;
        HWND progress = wait.CreateModlessProgress(parent, 0, 10000, nullptr);
        ASSERT_NE(progress, nullptr);
        EXPECT_FALSE(IsWindowVisible(progress));  // not before the first second
        EXPECT_FALSE(IsWindowEnabled(parent));
        // 10 s plus 999 ms: 9, 18, ... 90 after 1 to 10 s, 100 after 11 s, 0 again after 12 s.
        const int expected[] = {9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 100, 0};
        for (int bar : expected) {
            clock.advance(1000);
            pump();
            EXPECT_EQ(SendDlgItemMessageA(progress, 1000, PBM_GETPOS, 0, 0), bar);
        }
        EXPECT_TRUE(IsWindowVisible(progress));
        wait.DestroyProgress();
        EXPECT_FALSE(IsWindow(progress));
        EXPECT_TRUE(IsWindowEnabled(parent));

        // Counting: 30 of 60 shows half at least, whatever the time share.
        progress = wait.CreateModlessProgress(parent, 60, 4500, nullptr);
        wait.CountupProperty(30);
        EXPECT_EQ(SendDlgItemMessageA(progress, 1000, PBM_GETPOS, 0, 0), 50);

        // A watched event ends it at the next tick.
        HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        wait.DestroyProgress();
        progress = wait.CreateModlessProgress(parent, 0, 0, event);
        clock.advance(1000);
        pump();
        EXPECT_FALSE(IsWindow(progress));
        CloseHandle(event);
    }
    DestroyWindow(parent);
    winplat::setTickSource(nullptr);
}

// Sees every wait-progress window that was ever shown.
class ProgressWatch : public winui::Observer {
public:
    void changed(HWND window) override {
        HWND top = GetAncestor(window, GA_ROOT);
        if (top && winui::describe(top).templateId == IDD_RESPWAIT && IsWindowVisible(top)) {
            std::lock_guard guard(lock);
            shown.insert(top);
        }
    }
    size_t shownCount() {
        std::lock_guard guard(lock);
        return shown.size();
    }
    std::mutex lock;
    std::set<HWND> shown;
};

// The wait-progress windows open now.
std::vector<HWND> openWaits() {
    std::vector<HWND> waits;
    for (HWND h : winui::openDialogs())
        if (winui::describe(h).templateId == IDD_RESPWAIT) waits.push_back(h);
    return waits;
}

template <typename Condition>
bool waitFor(Condition condition) {
    for (int i = 0; i < 500; ++i) {  // up to 5 s: a progress window shows after its first second
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// This test starts threads: the worker of the dialog and the waits' progress threads.
TEST_F(UiTest, AWorkerShowsAWaitOverTheDialogAndStopsItByThreadId) {
    ProgressWatch watch;
    winui::addObserver(&watch);
    RecordingDialog dialog;
    std::thread worker;
    std::atomic<bool> dialogWasDisabled{false}, stoppedUnseen{false}, olderStoppedFirst{false};
    ScriptedUser user;
    user.then([&](HWND window) {
        worker = std::thread([&, window] {
            HWND over = GetTrueParentWindow(GetDlgItem(window, 1001));
            // Stopped within its first second: never shown.
            ASSERT_NE(StartWaitProgress(over), nullptr);
            StopWaitProgressThreadID(GetCurrentThreadId());
            stoppedUnseen = watch.shownCount() == 0 && openWaits().empty();

            // Two waits over the same window: a stop by window ends the older one.
            ASSERT_NE(StartWaitProgress(over), nullptr);
            ASSERT_TRUE(waitFor([] { return openWaits().size() == 1; }));
            HWND older = openWaits()[0];
            ASSERT_NE(StartWaitProgress(over), nullptr);
            ASSERT_TRUE(waitFor([&] { return watch.shownCount() >= 1; }));
            dialogWasDisabled = !IsWindowEnabled(window);
            ASSERT_TRUE(waitFor([] { return openWaits().size() == 2; }));
            StopWaitProgress(over);
            auto left = openWaits();
            olderStoppedFirst = left.size() == 1 && left[0] != older;
            StopWaitProgressThreadID(GetCurrentThreadId());
            PostMessageA(window, WM_USER + 1, 0, 0);
        });
    });
    EXPECT_EQ(dialog.DoModal(library, nullptr, MAKEINTRESOURCEA(100)), IDOK);
    worker.join();
    winui::removeObserver(&watch);
    EXPECT_TRUE(stoppedUnseen);
    EXPECT_TRUE(dialogWasDisabled);
    EXPECT_TRUE(olderStoppedFirst);
    EXPECT_TRUE(openWaits().empty());
    EXPECT_TRUE(user.problems().empty()) << user.problems().front();
}

}  // namespace
