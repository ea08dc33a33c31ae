// The person at the display: every dialog of the model as a live window that follows the model,
// and the person's input going back to the model as a user's actions.
#pragma once

#include <QObject>
#include <atomic>
#include <map>
#include <memory>
#include <set>

#include "qt/dialog_widgets.h"

namespace winqt {

class LiveUser final : public winui::User, public winui::Observer {
public:
    // Made on Qt's thread, which is where every window lives and every call but the
    // observer's comes from. Seats itself at the process; the user before it comes back after.
    LiveUser(int baseX, int baseY);
    ~LiveUser() override;
    LiveUser(const LiveUser&) = delete;
    LiveUser& operator=(const LiveUser&) = delete;

    // Shows `dialog` too, though it is no top-level dialog (a page on its own).
    void addRoot(HWND dialog);
    // Brings the windows up to date with the model: new dialogs get a window, gone ones lose it.
    void catchUp();
    // Runs Qt's pending events; true when there were any.
    bool pump();
    // The live window of a dialog, or null.
    DialogWidgets* live(HWND dialog);
    // The next popup menu shown chooses `command` as the person would with the keyboard.
    void armMenuCommand(UINT command) { armedCommand_ = command; }

    bool idle(HWND modalDialog) override;
    DWORD pollMilliseconds() override { return 10; }
    UINT chooseFromMenu(const winui::MenuView& menu) override;

    void opened(HWND dialog) override { wake(); }
    void changed(HWND window) override { wake(); }
    void closed(HWND dialog) override { wake(); }

private:
    void wake();
    bool onQtThread() const;
    static void tick(HWND, UINT, UINT_PTR, DWORD);

    DWORD thread_;
    winui::User* previous_;
    int bx_, by_;
    std::unique_ptr<QObject> context_;  // calls queued to it die with it
    std::atomic<bool> pending_{false};
    std::map<HWND, std::unique_ptr<DialogWidgets>> live_;
    std::set<HWND> roots_;
    UINT armedCommand_ = 0;
    UINT_PTR timer_ = 0;
    int depth_ = 0;  // pump() calls on the stack
};

}  // namespace winqt
