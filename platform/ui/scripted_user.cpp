// The scripted user: steps taken on the dialog in front whenever its loop is idle.
#include "ui/scripted_user.h"

#include "ui/internal.h"
#include "win/system.h"

namespace winui {
namespace {

// The dialog a user would act on: the newest shown, enabled top-level dialog.
HWND dialogInFront() {
    // The loop runs to the end instead of stopping at the first match, so the last qualifying
    // entry of openDialogs() wins. A disabled dialog, such as an owner behind its modal child, is
    // passed over; null means there is nothing to act on.
    HWND front = nullptr;
    for (HWND h : openDialogs())
        if (IsWindowVisible(h) && IsWindowEnabled(h)) front = h;
    return front;
}

std::string messageText(HWND box) {
    // Text beyond 4095 characters is cut off, and a box without the text label gives an empty
    // string.
    char text[4096] = "";
    if (HWND label = GetDlgItem(box, kMessageBoxTextId)) GetWindowTextA(label, text, sizeof text);
    return text;
}

}  // namespace

// The user seated until now is read before this one takes the seat. Scripted users therefore nest,
// and must be destroyed in the reverse order of their construction for each to put back the right
// one.
ScriptedUser::ScriptedUser() : previous_(currentUser()) {
    setUser(this);
}

ScriptedUser::~ScriptedUser() {
    setUser(previous_);
}

ScriptedUser& ScriptedUser::add(Step step) {
    std::lock_guard guard(lock_);
    // Replaces the 0 that the builders below pass as template. After
    // in(101).click(1).in(0).click(2), the first click waits for dialog 101 and the second takes
    // any dialog.
    step.templateId = nextTemplate_;
    steps_.push_back(std::move(step));
    return *this;
}

ScriptedUser& ScriptedUser::in(UINT templateId) {
    std::lock_guard guard(lock_);
    nextTemplate_ = templateId;
    return *this;
}

ScriptedUser& ScriptedUser::type(int id, std::string text) {
    // The values follow the field order of Step: op, templateId, id, number, text, reader, action.
    // A field added to Step in the middle shifts them in every builder here.
    return add({Step::Op::Type, 0, id, 0, std::move(text), {}, {}});
}
ScriptedUser& ScriptedUser::click(int id) {
    return add({Step::Op::Click, 0, id, 0, {}, {}, {}});
}
ScriptedUser& ScriptedUser::check(int id, bool on) {
    return add({Step::Op::Check, 0, id, on ? 1 : 0, {}, {}, {}});
}
ScriptedUser& ScriptedUser::choose(int id, std::string item) {
    return add({Step::Op::Choose, 0, id, 0, std::move(item), {}, {}});
}
ScriptedUser& ScriptedUser::chooseIndex(int id, int index) {
    return add({Step::Op::ChooseIndex, 0, id, index, {}, {}, {}});
}
ScriptedUser& ScriptedUser::spin(int id, int delta) {
    return add({Step::Op::Spin, 0, id, delta, {}, {}, {}});
}
ScriptedUser& ScriptedUser::clickColumn(int id, int column) {
    return add({Step::Op::Column, 0, id, column, {}, {}, {}});
}
ScriptedUser& ScriptedUser::doubleClickRow(int id, int row) {
    return add({Step::Op::Row, 0, id, row, {}, {}, {}});
}
ScriptedUser& ScriptedUser::press(WPARAM key) {
    return add({Step::Op::Press, 0, 0, static_cast<int>(key), {}, {}, {}});
}
ScriptedUser& ScriptedUser::page(int index) {
    return add({Step::Op::Page, 0, 0, index, {}, {}, {}});
}
ScriptedUser& ScriptedUser::answer(int button) {
    return add({Step::Op::Answer, 0, 0, button, {}, {}, {}});
}
ScriptedUser& ScriptedUser::pick(UINT command) {
    // The command travels in id, not number, so that describeStep can name it and chooseFromMenu
    // can read it back.
    return add({Step::Op::Pick, 0, static_cast<int>(command), 0, {}, {}, {}});
}
ScriptedUser& ScriptedUser::dismissMenu() {
    return add({Step::Op::Dismiss, 0, 0, 0, {}, {}, {}});
}
ScriptedUser& ScriptedUser::look(std::function<void(const DialogView&)> reader) {
    return add({Step::Op::Look, 0, 0, 0, {}, std::move(reader), {}});
}
ScriptedUser& ScriptedUser::then(std::function<void(HWND)> action) {
    return add({Step::Op::Then, 0, 0, 0, {}, {}, std::move(action)});
}

std::vector<ScriptedUser::Shown> ScriptedUser::messageBoxes() const {
    std::lock_guard guard(lock_);
    return shown_;
}

std::vector<MenuView> ScriptedUser::menus() const {
    std::lock_guard guard(lock_);
    return menus_;
}

std::vector<std::string> ScriptedUser::problems() const {
    std::lock_guard guard(lock_);
    return problems_;
}

bool ScriptedUser::finished() const {
    std::lock_guard guard(lock_);
    // A step leaves the queue before it is performed, so this can already be true while the last
    // step is still running.
    return steps_.empty();
}

void ScriptedUser::setPatience(std::chrono::milliseconds patience) {
    std::lock_guard guard(lock_);
    patience_ = patience;
}

std::string ScriptedUser::describeStep(const Step& step) {
    // Indexed by the value of Op, so the names must keep the order of the enum. A Click on control
    // 1 for template 101 reads "click 1 in dialog 101".
    static const char* const names[] = {"type into", "click", "check", "choose in",
                                        "choose in", "spin", "click a column of",
                                        "double-click a row of", "press a key", "select page",
                                        "answer", "look", "act", "pick", "close a menu"};
    std::string s = names[static_cast<int>(step.op)];
    if (step.id) s += " " + std::to_string(step.id);
    if (step.templateId) s += " in dialog " + std::to_string(step.templateId);
    return s;
}

bool ScriptedUser::perform(const Step& step, HWND dialog, std::string& why) {
    using Op = Step::Op;
    // Runs without lock_ held, so a reader or action may call back into this object, for example
    // to add steps; the mutex is not recursive.
    if (step.op == Op::Look) {
        step.reader(describe(dialog));
        return true;
    }
    if (step.op == Op::Then) {
        step.action(dialog);
        return true;
    }
    if (step.op == Op::Press) return pressKey(dialog, static_cast<WPARAM>(step.number));
    if (step.op == Op::Page) {  // a page may refuse to be left: the click still happened
        // The comma expression fills why first and then yields false as the return value.
        if (!GetDlgItem(dialog, ID_PSTAB)) return why = "not a property sheet", false;
        selectPage(dialog, step.number);
        return true;
    }
    if (step.op == Op::Answer) {
        HWND button = GetDlgItem(dialog, step.number);
        if (!button) return why = "the message box has no such button", false;
        {
            // Recorded before the click, because the click may close the box and take its caption
            // and text with it. The inner scope releases lock_ before the button's handlers run.
            std::lock_guard guard(lock_);
            shown_.push_back({describe(dialog).caption, messageText(dialog),
                              describe(dialog).messageBoxType, step.number});
        }
        return winui::click(button);
    }
    HWND control = findControl(dialog, step.id);
    if (!control) return why = "no such control", false;
    bool done = false;
    switch (step.op) {
        case Op::Type:
            done = typeInto(control, step.text);
            break;
        case Op::Click:
            done = winui::click(control);
            break;
        case Op::Check:
            // A box already in the wanted state counts as done without a click. With on = true and
            // an unchecked box, false == true fails and the click follows; a box in the third
            // state counts as not checked.
            done = (SendMessageA(control, BM_GETCHECK, 0, 0) == BST_CHECKED) == (step.number != 0) ||
                   winui::click(control);
            break;
        case Op::Choose:
            done = winui::choose(control, step.text);
            break;
        case Op::ChooseIndex:
            done = winui::chooseIndex(control, step.number);
            break;
        case Op::Spin:
            done = winui::spin(control, step.number);
            break;
        case Op::Column:
            done = winui::clickColumn(control, step.number);
            break;
        case Op::Row:
            done = winui::doubleClickRow(control, step.number);
            break;
        // Pick and Dismiss do not arrive here: idle() treats them as a mismatch and leaves them
        // queued for chooseFromMenu().
        default:
            break;
    }
    if (!done) why = "the control did not take it (disabled, hidden or no such item)";
    return done;
}

// A dialog nobody scripted an answer for is cancelled, as a person walking away would leave it
// to whoever closes it; a message box gets its default button.
void ScriptedUser::giveUp(HWND dialog, const std::string& why) {
    DialogView view = describe(dialog);
    {
        std::lock_guard guard(lock_);
        problems_.push_back(why);
    }
    if (view.messageBox) {
        LRESULT defId = SendMessageA(dialog, DM_GETDEFID, 0, 0);
        // DM_GETDEFID answers with DC_HASDEFID in the high word and the button's id in the low
        // word. Without that mark the box is answered with IDOK.
        int answer = HIWORD(defId) == DC_HASDEFID ? LOWORD(defId) : IDOK;
        {
            std::lock_guard guard(lock_);
            shown_.push_back({view.caption, messageText(dialog), view.messageBoxType, answer});
        }
        EndDialog(dialog, answer);
        return;
    }
    // Posted, not sent, so idle() returns before the dialog handles it. The dialog procedure still
    // decides whether to close; if it stays open, a new waiting period starts.
    PostMessageA(dialog, WM_COMMAND, IDCANCEL, reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
}

bool ScriptedUser::idle(HWND modalDialog) {
    // Takes at most one step per call. True means something was done, false that there is nothing
    // to do yet.
    HWND front = dialogInFront();
    // The loop's own dialog, or a modeless one of this thread in front of it.
    if (!front || GetWindowThreadProcessId(front, nullptr) != GetCurrentThreadId()) return false;
    DialogView view = describe(front);
    Step step;
    bool have = false, mismatch = false;
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(lock_);
        if (!steps_.empty()) {
            const Step& next = steps_.front();
            bool wantsBox = next.op == Step::Op::Answer;
            bool wantsMenu = next.op == Step::Op::Pick || next.op == Step::Op::Dismiss;
            // Menu steps match no dialog. Otherwise a set template must agree, and Answer must
            // meet a message box while other steps meet a plain dialog; Look and Then accept both.
            // A Click with a message box in front is thus a mismatch and stays queued.
            mismatch = wantsMenu || (next.templateId && next.templateId != view.templateId) ||
                       (wantsBox != view.messageBox && next.op != Step::Op::Look &&
                        next.op != Step::Op::Then);
            if (!mismatch) {
                // Copied before pop_front(), which would leave the reference next dangling.
                step = next;
                steps_.pop_front();
                ++taken_;
                have = true;
                // Patience counts from the last step taken on this dialog, not from when it
                // opened.
                waitingSince_.erase(front);
            }
        }
        if (!have) {
            // try_emplace keeps the time of an earlier call, so the first call without a fitting
            // step starts the clock and later ones measure against it. With the default of 10000
            // ms, the first call at or after 10 s gives up.
            auto [it, fresh] = waitingSince_.try_emplace(front, now);
            if (fresh || now - it->second < patience_) return false;
            // A dialog that survives being given up on gets a full new wait instead of being
            // cancelled again on the next call.
            waitingSince_.erase(it);
        }
    }
    if (!have) {
        std::string what = view.messageBox ? "message box \"" + messageText(front) + "\""
                                           : "dialog " + std::to_string(view.templateId) +
                                                 " \"" + view.caption + "\"";
        std::string why;
        {
            // lock_ was released in between and steps may have been added since, so the queue is
            // tested again before front() is used.
            std::lock_guard guard(lock_);
            why = steps_.empty() ? what + " was left waiting with nothing scripted"
                                 : what + " was in front while the script waited to " +
                                       describeStep(steps_.front());
        }
        giveUp(front, why);
        return true;
    }
    std::string why;
    // The step is already off the queue, so a failure is noted and the script moves on without a
    // retry. taken_ gives its position, counted from 1.
    if (!perform(step, front, why)) {
        std::lock_guard guard(lock_);
        problems_.push_back("step " + std::to_string(taken_) + " (" + describeStep(step) + "): " + why);
    }
    (void)modalDialog;
    return true;
}

// A menu takes the next step when it is a menu step; anything else leaves the menu closed with
// no choice, as a person busy elsewhere would.
UINT ScriptedUser::chooseFromMenu(const MenuView& menu) {
    // Held to the end of the method; describeStep takes no lock, so it can be called here.
    std::lock_guard guard(lock_);
    menus_.push_back(menu);
    if (steps_.empty() || (steps_.front().op != Step::Op::Pick &&
                           steps_.front().op != Step::Op::Dismiss)) {
        // The waiting step stays queued for the dialog it was meant for.
        problems_.push_back(steps_.empty()
                                ? "a menu was shown with nothing scripted"
                                : "a menu was shown while the script waited to " +
                                      describeStep(steps_.front()));
        return 0;
    }
    Step step = steps_.front();
    steps_.pop_front();
    ++taken_;
    if (step.op == Step::Op::Dismiss) return 0;
    UINT command = static_cast<UINT>(step.id);
    const MenuItemView* item = menu.find(command);
    // The step is used up even when its command is absent or greyed, and the menu closes with 0,
    // no choice.
    if (!item || !item->enabled()) {
        problems_.push_back("step " + std::to_string(taken_) + " (" + describeStep(step) +
                            "): the menu has " + (item ? "it greyed" : "no such command"));
        return 0;
    }
    return command;
}

}  // namespace winui
