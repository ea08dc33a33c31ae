// Message boxes as dialogs of the model, for processes where a user sits.
#include <algorithm>
#include <sstream>

#include "ui/internal.h"

namespace winui::detail {
namespace {

// Shows a message box by building a dialog template in memory and running it modally. The button
// set chosen from the type's low bits serves twice: once to lay out the buttons, and again in the
// dialog procedure to decide which command ids may close the box. The type reaches the procedure
// through a BoxState on the caller's stack, and the id given to EndDialog comes back as the
// answer.
struct ButtonSpec {
    int id;
    const char* text;
};

std::vector<ButtonSpec> buttonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
        case MB_ABORTRETRYIGNORE:
            return {{IDABORT, "&Abort"}, {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"}};
        case MB_YESNOCANCEL:
            return {{IDYES, "&Yes"}, {IDNO, "&No"}, {IDCANCEL, "Cancel"}};
        case MB_YESNO:
            return {{IDYES, "&Yes"}, {IDNO, "&No"}};
        case MB_RETRYCANCEL:
            return {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}};
        default:
            return {{IDOK, "OK"}};
    }
}

struct BoxState {
    UINT type;
};

INT_PTR CALLBACK boxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* state = reinterpret_cast<BoxState*>(lParam);
        // Stored first because every later WM_COMMAND reads the state back from DWLP_USER.
        SetWindowLongPtrA(box, DWLP_USER, lParam);
        if (auto n = nodeOf(box)) {
            std::lock_guard guard(modelLock());
            // MB_OK is 0, so the flag is what lets describe tell a plain OK box from an ordinary
            // dialog; describe strips it again.
            n->messageBoxType = state->type | Node::kMessageBoxFlag;
        }
        LRESULT defId = SendMessageA(box, DM_GETDEFID, 0, 0);
        if (HWND button = GetDlgItem(box, LOWORD(defId))) SetFocus(button);
        if (state->type & MB_SETFOREGROUND) SetForegroundWindow(box);
        // FALSE keeps the dialog manager from moving the focus off the default button set above.
        return FALSE;
    }
    if (message != WM_COMMAND) return FALSE;
    auto* state = reinterpret_cast<BoxState*>(GetWindowLongPtrA(box, DWLP_USER));
    int id = LOWORD(wParam);
    auto buttons = buttonsOf(state->type);
    bool known = std::any_of(buttons.begin(), buttons.end(), [&](auto& b) { return b.id == id; });
    if (id == IDCANCEL && !known) {
        // Escape or closing: a box with only OK answers OK; others need a button.
        if ((state->type & MB_TYPEMASK) == MB_OK) EndDialog(box, IDOK);
        return TRUE;
    }
    if (known) EndDialog(box, id);
    return TRUE;
}

}  // namespace

int messageBox(HWND owner, const std::string& caption, const std::string& text, UINT type) {
    auto buttons = buttonsOf(type);
    // The default-button bits count in steps of 0x100, so MB_DEFBUTTON2 gives index 1. An index
    // past the last button is clamped: MB_OK with MB_DEFBUTTON2 gives 0.
    size_t defaultIndex = std::min<size_t>((type & MB_DEFMASK) >> 8, buttons.size() - 1);
    // Size from the text: 4 units a character, 8 a line, within 60 to 280 units wide.
    std::istringstream lines(text);
    std::string line;
    int longest = 0, count = 0;
    while (std::getline(lines, line)) {
        longest = std::max(longest, static_cast<int>(line.size()));
        ++count;
    }
    int buttonRow = static_cast<int>(buttons.size()) * 54;
    int width = std::clamp(std::max(longest * 4, buttonRow) + 20, 60, 280);
    // Every line is given the wrapped height of the longest one, and empty text still gets one
    // line. A longest line of 100 characters needs 400 units, and 400 / 260 + 1 = 2 rows for each
    // line.
    int textHeight = std::max(count, 1) * 8 * std::max(1, longest * 4 / 260 + 1);
    int height = textHeight + 42;
    DialogTemplate t;
    t.header = DLGTEMPLATE{WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE, 0, 0,
                           0, 0, static_cast<short>(width), static_cast<short>(height)};
    t.caption = caption.empty() ? "Error" : caption;
    t.controls.push_back(ControlTemplate{Kind::Static, kMessageBoxTextId,
                                         RECT{10, 10, width - 10, 10 + textHeight},
                                         SS_LEFT | WS_CHILD | WS_VISIBLE, 0, text, 0});
    // Buttons are 50 wide with a gap of 4, and the row ends 10 units from the right edge. For
    // "Disk full" with MB_YESNO the width is 108 + 20 = 128, so the buttons span 14 to 64 and 68
    // to 118.
    int x = width - 10 - static_cast<int>(buttons.size()) * 54 + 4;
    for (size_t i = 0; i < buttons.size(); ++i, x += 54)
        t.controls.push_back(ControlTemplate{
            Kind::Button, buttons[i].id, RECT{x, height - 22, x + 50, height - 8},
            (i == defaultIndex ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | WS_CHILD | WS_VISIBLE |
                WS_TABSTOP | (i == 0 ? WS_GROUP : 0u),
            0, buttons[i].text, 0});
    t.header.cdit = static_cast<WORD>(t.controls.size());
    // The box keeps only this object's address, so it must outlive the modal run.
    BoxState state{type};
    INT_PTR answer = runModalTemplate(nullptr, t, owner, boxProc, reinterpret_cast<LPARAM>(&state));
    return answer > 0 ? static_cast<int>(answer) : 0;
}

}  // namespace winui::detail
