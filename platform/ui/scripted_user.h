// A user that follows a script: type into control N, click, choose, press OK, answer a message
// box, look at what is shown. Tests and programs without a display seat one at the process.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ui/model.h"

namespace winui {

class WINUI_API ScriptedUser : public User {
public:
    // Seats itself at the process for its lifetime (the user before it comes back after).
    ScriptedUser();
    ~ScriptedUser() override;
    ScriptedUser(const ScriptedUser&) = delete;
    ScriptedUser& operator=(const ScriptedUser&) = delete;

    // Steps, taken in order, each on the dialog in front: the newest shown and enabled dialog,
    // when the loop that runs it has nothing else to do.
    ScriptedUser& in(UINT templateId);  // the steps after it wait for this template (0: any)
    ScriptedUser& type(int id, std::string text);
    ScriptedUser& click(int id);
    ScriptedUser& check(int id, bool on = true);  // clicks when the box shows the other state
    ScriptedUser& choose(int id, std::string item);
    ScriptedUser& chooseIndex(int id, int index);
    ScriptedUser& spin(int id, int delta);
    ScriptedUser& clickColumn(int id, int column);
    ScriptedUser& doubleClickRow(int id, int row);
    ScriptedUser& press(WPARAM key);
    ScriptedUser& page(int index);  // a property sheet's tab
    ScriptedUser& ok() { return click(IDOK); }
    ScriptedUser& cancel() { return click(IDCANCEL); }
    ScriptedUser& answer(int button);  // the next message box
    // The next popup menu shown: choose a command in it, or close it with no choice.
    ScriptedUser& pick(UINT command);
    ScriptedUser& dismissMenu();
    ScriptedUser& look(std::function<void(const DialogView&)> reader);
    ScriptedUser& then(std::function<void(HWND dialog)> action);

    struct Shown {
        std::string caption, text;
        UINT type;
        int answer;
    };
    std::vector<Shown> messageBoxes() const;
    std::vector<MenuView> menus() const;  // the popup menus shown, as they were
    // Steps that could not be done and dialogs left waiting with nothing scripted.
    std::vector<std::string> problems() const;
    bool finished() const;
    // How long a dialog in front may wait for a step before it is cancelled (default 10 s).
    void setPatience(std::chrono::milliseconds patience);

    bool idle(HWND modalDialog) override;
    UINT chooseFromMenu(const MenuView& menu) override;

private:
    struct Step {
        enum class Op { Type, Click, Check, Choose, ChooseIndex, Spin, Column, Row, Press, Page,
                        Answer, Look, Then, Pick, Dismiss } op;
        UINT templateId;
        int id = 0;
        int number = 0;
        std::string text;
        std::function<void(const DialogView&)> reader;
        std::function<void(HWND)> action;
    };
    ScriptedUser& add(Step step);
    bool perform(const Step& step, HWND dialog, std::string& why);
    void giveUp(HWND dialog, const std::string& why);
    static std::string describeStep(const Step& step);

    User* previous_;
    mutable std::mutex lock_;
    std::deque<Step> steps_;
    UINT nextTemplate_ = 0;
    int taken_ = 0;
    std::vector<Shown> shown_;
    std::vector<MenuView> menus_;
    std::vector<std::string> problems_;
    std::chrono::milliseconds patience_{10000};
    std::map<HWND, std::chrono::steady_clock::time_point> waitingSince_;
};

}  // namespace winui
