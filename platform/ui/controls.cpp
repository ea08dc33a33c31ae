// The standard and common controls as window classes: each keeps its state in the model and
// tells its dialog what happened, as the controls the dialogs were written for do.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ui/internal.h"
#include "win/codepage.h"

namespace winui::detail {
namespace {

// Read from the window each time and not kept in the node, because messages such as BM_SETSTYLE
// and EM_SETREADONLY rewrite the style while the control lives.
DWORD styleOf(HWND window) {
    return static_cast<DWORD>(GetWindowLongPtrA(window, GWL_STYLE));
}

// Returns at most 4095 characters, since the buffer also holds the terminating zero; a longer text
// comes back cut.
std::string textOf(HWND window) {
    char text[4096];
    GetWindowTextA(window, text, sizeof text);
    return text;
}

// Without a buffer it answers the length alone, which is how the text-length messages use it.
// `room` counts the terminating zero: "Hello" with room 5 copies "Hell" and returns 4. With the
// default SIZE_MAX nothing bounds the copy, so the sender must have asked for the length and
// supplied a buffer that fits text and terminator.
LRESULT copyOut(const std::string& text, LPARAM out, size_t room = SIZE_MAX) {
    if (!out) return static_cast<LRESULT>(text.size());
    size_t n = std::min(text.size(), room == SIZE_MAX ? text.size() : room ? room - 1 : 0);
    std::memcpy(reinterpret_cast<char*>(out), text.data(), n);
    reinterpret_cast<char*>(out)[n] = 0;
    return static_cast<LRESULT>(n);
}

// Runs `f` on the window's node under the model lock, then tells the observers; `f`'s result.
template <typename F>
LRESULT change(HWND window, F f) {
    // A window without a node answers 0 and nobody is notified, so messages that come before
    // WM_CREATE or after WM_NCDESTROY do no harm to the model.
    auto n = nodeOf(window);
    if (!n) return 0;
    LRESULT r;
    {
        // The inner block ends the lock before the observers are told. An observer that queries
        // the control comes back through read, which takes the same lock.
        std::lock_guard guard(modelLock());
        r = f(*n);
    }
    // Sent whatever `f` answered, so a refused change, such as a bad index, also tells the
    // observers. They have to compare state themselves if they care whether something really
    // changed.
    notifyChanged(window);
    return r;
}

// The counterpart of change for queries: same lookup and lock, but the observers hear nothing.
// Here and in change, `f` runs with the model lock held, so callers keep SendMessageA,
// SetWindowTextA and foreign callbacks out of it.
template <typename F>
LRESULT read(HWND window, F f) {
    auto n = nodeOf(window);
    if (!n) return 0;
    std::lock_guard guard(modelLock());
    return f(*n);
}

// What every control does with the messages all windows get.
LRESULT commonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, Kind kind) {
    switch (message) {
        // The node is filled completely before addNode publishes it, so no lock is needed while
        // its fields are set. Everything that goes through change or read depends on this step
        // having run.
        case WM_CREATE: {
            auto n = std::make_shared<Node>();
            n->kind = kind;
            n->id = GetDlgCtrlID(window);
            DWORD style = styleOf(window);
            // Only a push button can be the default one; the kind is tested first because the type
            // bits of other classes' styles mean something else. The dialog manager finds the
            // button for Enter by this flag.
            n->defaultButton = kind == Kind::Button && (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
            addNode(window, n);
            return 0;
        }
        // The last message a window gets, so the node stays usable through the whole of
        // WM_DESTROY.
        case WM_NCDESTROY:
            removeNode(window);
            return 0;
        case WM_SETTEXT:
            return setTextAndTell(window, lParam);
        // Enabled, shown and focus state live in the window and the input table, not in the node.
        // There is nothing to store here, but an observer still has to learn of the change.
        case WM_ENABLE:
        case WM_SHOWWINDOW:
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
            notifyChanged(window);
            return 0;
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

// The type is a number in the low bits, not a set of flags, so it is masked and compared whole.
// Push buttons, default push buttons and types not listed here all count as Button.
Kind buttonKind(DWORD style) {
    switch (style & BS_TYPEMASK) {
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
        case BS_3STATE:
        case BS_AUTO3STATE:
            return Kind::CheckBox;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON:
            return Kind::RadioButton;
        case BS_GROUPBOX:
            return Kind::GroupBox;
        default:
            return Kind::Button;
    }
}

// The radio buttons of `button`'s group: from the sibling that starts the group (WS_GROUP) up to
// the next one that starts another.
std::vector<HWND> radioGroup(HWND button) {
    HWND start = button;
    // Goes back over siblings of any class, because the group mark may sit on a control that is
    // not a radio button. If no sibling carries WS_GROUP the first sibling starts the group.
    while (!(styleOf(start) & WS_GROUP)) {
        HWND previous = GetWindow(start, GW_HWNDPREV);
        if (!previous) break;
        start = previous;
    }
    std::vector<HWND> group;
    for (HWND h = start; h; h = GetWindow(h, GW_HWNDNEXT)) {
        // The start itself carries WS_GROUP and must not end the walk. With siblings A (group), B,
        // C, D (group), a call for C goes back to A and returns A, B and C, stopping at D.
        if (h != start && (styleOf(h) & WS_GROUP)) break;
        // Labels and other controls standing between the radio buttons are stepped over without
        // ending the group.
        if (buttonKind(styleOf(h)) == Kind::RadioButton) group.push_back(h);
    }
    return group;
}

LRESULT CALLBACK buttonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD style = styleOf(window);
    switch (message) {
        case BM_GETCHECK:
            return read(window, [](Node& n) { return n.check; });
        case BM_SETCHECK:
            // The comma expression stores the value and then yields 0, the answer to the message.
            // The same form is used in many of the short lambdas below.
            return change(window, [&](Node& n) { return n.check = static_cast<int>(wParam), 0; });
        case BM_GETSTATE:
            // Answers the check state alone; no pushed or focus bits are added.
            return read(window, [](Node& n) { return n.check; });
        case BM_SETSTYLE:
            // Only the type bits are exchanged; visibility, tab stop and group bits stay as they
            // were. The node's flag is then brought into line, because the dialog manager looks
            // for the default button there and not in the style.
            SetWindowLongPtrA(window, GWL_STYLE,
                              static_cast<LONG_PTR>((style & ~BS_TYPEMASK) | (wParam & BS_TYPEMASK)));
            return change(window, [&](Node& n) {
                return n.defaultButton = (wParam & BS_TYPEMASK) == BS_DEFPUSHBUTTON, 0;
            });
        case BM_CLICK: {
            // A disabled button neither changes its check nor tells its parent.
            if (!IsWindowEnabled(window)) return 0;
            // Only the automatic types change their own state. For a plain check box or radio
            // button the click is merely reported, and the dialog has to send BM_SETCHECK itself.
            switch (style & BS_TYPEMASK) {
                case BS_AUTOCHECKBOX:
                    change(window, [](Node& n) { return n.check = n.check ? 0 : 1, 0; });
                    break;
                case BS_AUTO3STATE:
                    // Cycles unchecked, checked, indeterminate: 0 to 1, 1 to 2, and 2 back to 0.
                    change(window, [](Node& n) { return n.check = (n.check + 1) % 3, 0; });
                    break;
                case BS_AUTORADIOBUTTON:
                    // Each button is set by a message and not directly in the model, so each takes
                    // the lock and notifies on its own. The clicked one gets BST_CHECKED and the
                    // rest of the group 0, which leaves exactly one checked.
                    for (HWND other : radioGroup(window))
                        SendMessageA(other, BM_SETCHECK, other == window ? BST_CHECKED : 0, 0);
                    break;
                default:
                    break;
            }
            // Comes after the state change, so a dialog that asks for BM_GETCHECK while handling
            // BN_CLICKED sees the new state.
            commandToParent(window, BN_CLICKED);
            return 0;
        }
        // One window class serves push buttons, check boxes, radio buttons and group boxes, so the
        // node's kind must be worked out from the style. The kind passed in the default case is of
        // no effect, as commonProc uses it only for WM_CREATE.
        case WM_CREATE:
            return commonProc(window, message, wParam, lParam, buttonKind(style));
        default:
            return commonProc(window, message, wParam, lParam, Kind::Button);
    }
}

LRESULT CALLBACK staticProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return commonProc(window, message, wParam, lParam, Kind::Static);
}

LRESULT CALLBACK editProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SETTEXT: {
            // The parent gets EN_CHANGE only when the text really differs. A dialog that writes
            // the same text back while handling EN_CHANGE therefore does not set off an endless
            // exchange. The message goes out after the new text is in place, so the handler reads
            // the new value.
            std::string before = textOf(window);
            LRESULT r = commonProc(window, message, wParam, lParam, Kind::Edit);
            if (before != textOf(window)) commandToParent(window, EN_CHANGE);
            return r;
        }
        case EM_LIMITTEXT:
            // Only recorded here. WM_SETTEXT above does not cut its text to the limit, as in
            // Windows, where the limit is for what the user types.
            return change(window, [&](Node& n) { return n.limit = static_cast<int>(wParam), 0; });
        case EM_GETLIMITTEXT:
            // A stored 0 means that no limit was set and is reported as the largest length,
            // 0x7FFFFFFE.
            return read(window, [](Node& n) { return n.limit ? n.limit : 0x7FFFFFFE; });
        case EM_SETREADONLY: {
            DWORD style = styleOf(window);
            // The flag is kept in the window style alone, with no copy in the node. That is why
            // the observers are told by hand here instead of through change.
            SetWindowLongPtrA(window, GWL_STYLE,
                              static_cast<LONG_PTR>(wParam ? style | ES_READONLY
                                                           : style & ~ES_READONLY));
            notifyChanged(window);
            return TRUE;
        }
        case EM_SETPASSWORDCHAR: {
            DWORD style = styleOf(window);
            // Just the fact that the text is masked is kept, not the character the caller chose;
            // EM_GETPASSWORDCHAR answers '*' for any masked field. A zero character removes the
            // masking.
            SetWindowLongPtrA(window, GWL_STYLE,
                              static_cast<LONG_PTR>(wParam ? style | ES_PASSWORD
                                                           : style & ~ES_PASSWORD));
            notifyChanged(window);
            return 0;
        }
        case EM_GETPASSWORDCHAR:
            return (styleOf(window) & ES_PASSWORD) ? '*' : 0;
        // No selection is kept for the text, so both messages are answered with 0 and change
        // nothing.
        case EM_SETSEL:
        case EM_GETSEL:
            return 0;
        default:
            return commonProc(window, message, wParam, lParam, Kind::Edit);
    }
}

// The messages of a list of texts, as a combo box and a list box number them.
struct ItemMessages {
    // The two tables below fill this struct by position. Nearly all fields have the same type, so
    // a swapped pair would still compile and send one message to the code of another; keep the
    // tables in exactly this order.
    UINT add, insert, remove, reset, count, getSel, setSel, getText, getTextLength, getData,
        setData, findExact, find, select;
    WORD selChange;
    // The style bit that makes the add message place texts in order instead of at the end.
    DWORD sortStyle;
};
const ItemMessages kComboMessages{CB_ADDSTRING,     CB_INSERTSTRING, CB_DELETESTRING,
                                  CB_RESETCONTENT,  CB_GETCOUNT,     CB_GETCURSEL,
                                  CB_SETCURSEL,     CB_GETLBTEXT,    CB_GETLBTEXTLEN,
                                  CB_GETITEMDATA,   CB_SETITEMDATA,  CB_FINDSTRINGEXACT,
                                  CB_FINDSTRING,    CB_SELECTSTRING, CBN_SELCHANGE,
                                  CBS_SORT};
const ItemMessages kListMessages{LB_ADDSTRING,   LB_INSERTSTRING, LB_DELETESTRING,
                                 LB_RESETCONTENT, LB_GETCOUNT,    LB_GETCURSEL,
                                 LB_SETCURSEL,   LB_GETTEXT,      LB_GETTEXTLEN,
                                 LB_GETITEMDATA, LB_SETITEMDATA,  LB_FINDSTRINGEXACT,
                                 LB_FINDSTRING,  LB_SELECTSTRING, LBN_SELCHANGE,
                                 LBS_SORT};

// Compares without regard to case, as lstrcmpiA does. With `prefix`, `a` only has to begin with
// `b`: "Monday" matches "mon", because just its first three characters are compared. An empty `b`
// then matches every text.
bool sameText(const std::string& a, const std::string& b, bool prefix) {
    // A wanted text longer than the item cannot be its beginning.
    if (prefix && b.size() > a.size()) return false;
    std::string left = prefix ? a.substr(0, b.size()) : a;
    return lstrcmpiA(left.c_str(), b.c_str()) == 0;
}

// A drop-down list shows its selected item.
void showSelection(HWND window, bool isCombo) {
    // The low two bits hold the combo type as a number, so they are compared whole; testing a
    // single bit would also catch the simple or the editable type. Those have a text of their own,
    // which must not be overwritten here.
    if (!isCombo || (styleOf(window) & 0x3u) != CBS_DROPDOWNLIST) return;
    std::string text;
    auto n = nodeOf(window);
    if (!n) return;
    {
        std::lock_guard guard(modelLock());
        // With no selection the text stays empty, so the old text is cleared from the control when
        // its item is removed.
        if (n->selection >= 0 && n->selection < static_cast<int>(n->items.size()))
            text = n->items[static_cast<size_t>(n->selection)];
    }
    // Done after the lock is released and straight through DefWindowProcA, which bypasses
    // commonProc; the callers have already notified the observers through change.
    DefWindowProcA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// Serves combo boxes and list boxes alike. The message numbers come from the table at run time, so
// they cannot be case labels and are tested one after another. Throughout, `items` and `itemData`
// stay equally long, with the same index for the same entry, and `selection` is -1 or a valid
// index.
LRESULT itemProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, const ItemMessages& m,
                 Kind kind) {
    const int err = -1;
    bool isCombo = kind == Kind::ComboBox;
    // Used inside change or read, so the lock is already held. wParam is the index after which the
    // search starts, and a negative one starts at the top.
    auto findFrom = [&](Node& n, bool prefix) -> LRESULT {
        if (!lParam) return err;
        std::string wanted = reinterpret_cast<LPCSTR>(lParam);
        int count = static_cast<int>(n.items.size());
        int start = static_cast<int>(static_cast<INT_PTR>(wParam));
        for (int k = 1; k <= count; ++k) {
            // Wraps round and tests each item once, the starting one last. With three items and
            // start 1 the order is 2, 0, 1; with start -1 it is 0, 1, 2. An empty list never
            // enters the loop, so there is no division by zero.
            int i = ((start < 0 ? -1 : start) + k) % count;
            if (sameText(n.items[static_cast<size_t>(i)], wanted, prefix)) return i;
        }
        return err;
    };
    if (message == m.add || message == m.insert) {
        if (!lParam) return err;
        std::string text = reinterpret_cast<LPCSTR>(lParam);
        // Only the add message sorts. An insert names its place, and that is respected even in a
        // sorted list.
        bool sorted = message == m.add && (styleOf(window) & m.sortStyle);
        return change(window, [&](Node& n) -> LRESULT {
            size_t at = n.items.size();
            // An insert at -1 falls through to the end of the list, like a plain add. An index
            // equal to the count is also allowed and appends; a greater one is refused.
            if (message == m.insert && static_cast<INT_PTR>(wParam) >= 0) {
                if (wParam > n.items.size()) return err;
                at = wParam;
            }
            // Finds the first item that sorts after the new text. For "b" into "a", "c" that is
            // index 1, and a text equal to existing ones goes behind them. This relies on the list
            // being in order already.
            if (sorted)
                at = static_cast<size_t>(
                    std::find_if(n.items.begin(), n.items.end(),
                                 [&](const std::string& s) {
                                     return lstrcmpiA(s.c_str(), text.c_str()) > 0;
                                 }) -
                    n.items.begin());
            n.items.insert(n.items.begin() + static_cast<long>(at), text);
            // The new entry gets data 0 at the same index, which keeps both vectors in step.
            n.itemData.insert(n.itemData.begin() + static_cast<long>(at), 0);
            // The selection follows its item, not its number: with item 2 selected, an insert at 1
            // makes it 3. With nothing selected, -1 is below any index and stays.
            if (n.selection >= static_cast<int>(at)) ++n.selection;
            return static_cast<LRESULT>(at);
        });
    }
    if (message == m.remove) {
        LRESULT r = change(window, [&](Node& n) -> LRESULT {
            if (wParam >= n.items.size()) return err;
            n.items.erase(n.items.begin() + static_cast<long>(wParam));
            n.itemData.erase(n.itemData.begin() + static_cast<long>(wParam));
            // Removing the selected item leaves nothing selected; removing one before it moves the
            // index down. With item 3 selected, removing 1 gives 2, and removing 5 changes
            // nothing.
            if (n.selection == static_cast<int>(wParam))
                n.selection = -1;
            else if (n.selection > static_cast<int>(wParam))
                --n.selection;
            return static_cast<LRESULT>(n.items.size());
        });
        showSelection(window, isCombo);
        return r;
    }
    if (message == m.reset) {
        change(window, [](Node& n) {
            n.items.clear();
            n.itemData.clear();
            n.selection = -1;
            return 0;
        });
        showSelection(window, isCombo);
        return 0;
    }
    if (message == m.count)
        return read(window, [](Node& n) { return static_cast<LRESULT>(n.items.size()); });
    if (message == m.getSel) return read(window, [](Node& n) { return n.selection; });
    if (message == m.setSel) {
        LRESULT r = change(window, [&](Node& n) -> LRESULT {
            int index = static_cast<int>(static_cast<INT_PTR>(wParam));
            // Any index outside the list clears the selection and answers -1. So a sender that
            // passes -1 to deselect gets the error value although its wish was carried out.
            if (index < 0 || index >= static_cast<int>(n.items.size())) {
                n.selection = -1;
                return err;
            }
            return n.selection = index;
        });
        showSelection(window, isCombo);
        return r;
    }
    if (message == m.getText || message == m.getTextLength)
        return read(window, [&](Node& n) -> LRESULT {
            if (wParam >= n.items.size()) return err;
            // For the length message the buffer is passed as 0, so copyOut only counts. The index
            // was checked just before.
            return copyOut(n.items[wParam], message == m.getText ? lParam : 0);
        });
    if (message == m.getData)
        return read(window, [&](Node& n) -> LRESULT {
            return wParam < n.itemData.size() ? n.itemData[wParam] : err;
        });
    if (message == m.setData)
        return change(window, [&](Node& n) -> LRESULT {
            if (wParam >= n.itemData.size()) return err;
            n.itemData[wParam] = lParam;
            return 0;
        });
    if (message == m.findExact || message == m.find)
        return read(window, [&](Node& n) { return findFrom(n, message == m.find); });
    if (message == m.select) {
        // Matches by beginning, unlike the exact search. If nothing matches, the old selection is
        // kept and -1 is returned.
        LRESULT r = change(window, [&](Node& n) -> LRESULT {
            LRESULT i = findFrom(n, true);
            if (i >= 0) n.selection = static_cast<int>(i);
            return i;
        });
        showSelection(window, isCombo);
        return r;
    }
    if (message == CB_LIMITTEXT && isCombo)
        return change(window, [&](Node& n) { return n.limit = static_cast<int>(wParam), TRUE; });
    // Accepted so that the sender sees success, with no state behind it.
    if (message == CB_SHOWDROPDOWN || message == CB_SETITEMHEIGHT) return TRUE;
    if (message == CB_GETITEMHEIGHT) return unitsToPixelsY(8);
    return commonProc(window, message, wParam, lParam, kind);
}

LRESULT CALLBACK comboProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return itemProc(window, message, wParam, lParam, kComboMessages, Kind::ComboBox);
}

LRESULT CALLBACK listBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return itemProc(window, message, wParam, lParam, kListMessages, Kind::ListBox);
}

LRESULT CALLBACK progressProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // std::clamp requires its lower bound not to exceed the upper one, which a sender's range need
    // not respect. Raising the upper bound to `low` keeps the call valid: a range of 50 to 20 pins
    // the position at 50.
    auto clamp = [](Node& n, int p) { return std::clamp(p, n.low, std::max(n.low, n.high)); };
    switch (message) {
        case PBM_SETRANGE:
        case PBM_SETRANGE32:
            return change(window, [&](Node& n) {
                // Packed before the fields are overwritten, since the answer is the old range,
                // with 16 bits for each end.
                LRESULT previous = MAKELONG(n.low, n.high);
                // The short form packs both ends in lParam as unsigned words, lower end first; the
                // 32-bit form uses wParam and lParam. Compare the up-down control, whose short
                // form has the upper end first.
                n.low = message == PBM_SETRANGE ? LOWORD(lParam) : static_cast<int>(wParam);
                n.high = message == PBM_SETRANGE ? HIWORD(lParam) : static_cast<int>(lParam);
                // A position that the new range no longer covers is pulled to its nearest end.
                n.position = clamp(n, n.position);
                return previous;
            });
        case PBM_SETPOS:
            return change(window, [&](Node& n) {
                int previous = n.position;
                n.position = clamp(n, static_cast<int>(wParam));
                return previous;
            });
        case PBM_DELTAPOS:
            return change(window, [&](Node& n) {
                int previous = n.position;
                // The cast makes a negative step work: from 30, a wParam of -10 gives 20.
                n.position = clamp(n, n.position + static_cast<int>(wParam));
                return previous;
            });
        case PBM_SETSTEP:
            return change(window, [&](Node& n) {
                int previous = n.step;
                n.step = static_cast<int>(wParam);
                return previous;
            });
        case PBM_STEPIT:
            return change(window, [&](Node& n) {
                int previous = n.position;
                n.position += n.step;
                // Stepping past the end wraps round and keeps the excess. In a range of 0 to 100,
                // position 95 with step 10 reaches 105 and becomes 5. Landing exactly on the upper
                // end does not wrap.
                if (n.position > n.high) n.position = n.low + (n.position - n.high);
                return previous;
            });
        case PBM_GETPOS:
            return read(window, [](Node& n) { return n.position; });
        case PBM_GETRANGE:
            return read(window, [&](Node& n) { return wParam ? n.low : n.high; });
        default:
            return commonProc(window, message, wParam, lParam, Kind::Progress);
    }
}

// An up-down control's position: with UDS_SETBUDDYINT, what its buddy shows.
int upDownPosition(HWND window, bool* error) {
    // Everything needed is copied under the lock, and the buddy's text is read after it is
    // released, since that sends a message to another control.
    auto n = nodeOf(window);
    if (!n) return 0;
    HWND buddy;
    int position, low, high;
    {
        std::lock_guard guard(modelLock());
        buddy = n->buddy;
        position = n->position;
        // The ends may be stored the wrong way round, as in the starting range of 100 to 0, so
        // they are ordered before the comparison.
        low = std::min(n->low, n->high);
        high = std::max(n->low, n->high);
    }
    if (error) *error = false;
    if (buddy && (styleOf(window) & UDS_SETBUDDYINT)) {
        std::string text = textOf(buddy);
        // Commas are taken as thousands separators: "1,234" reads as 1234.
        std::erase(text, ',');
        char* end = nullptr;
        long value = std::strtol(text.c_str(), &end, 10);
        // Empty text, anything after the number such as "12x", and a number outside the range all
        // count as errors. The last stored position is then returned in place of the text's value.
        if (text.empty() || *end || value < low || value > high) {
            if (error) *error = true;
            return position;
        }
        return static_cast<int>(value);
    }
    return position;
}

// Stores the position, then shows it. The outer `position` is overwritten inside the lambda, so
// the buddy displays the clamped value: 15 in a range of 0 to 10 is stored and shown as 10.
void setUpDownPosition(HWND window, int position) {
    HWND buddy = nullptr;
    change(window, [&](Node& n) {
        buddy = n.buddy;
        n.position = std::clamp(position, std::min(n.low, n.high), std::max(n.low, n.high));
        position = n.position;
        return 0;
    });
    // Outside the lock, because setting the text runs the buddy's window procedure; an edit buddy
    // also sends EN_CHANGE to the dialog when its text changes.
    if (buddy && (styleOf(window) & UDS_SETBUDDYINT))
        SetWindowTextA(buddy, std::to_string(position).c_str());
}

LRESULT CALLBACK upDownProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE: {
            // Must come first: it creates the node that the changes below write to.
            LRESULT r = commonProc(window, message, wParam, lParam, Kind::UpDown);
            // The starting range runs backwards, from 100 to 0, until the dialog sets its own.
            change(window, [](Node& n) { return n.low = 100, n.high = 0, 0; });
            if (styleOf(window) & UDS_AUTOBUDDY) {
                // The buddy is the sibling just before this control, so the order in which the
                // dialog creates its controls decides which one it is.
                HWND buddy = GetWindow(window, GW_HWNDPREV);
                change(window, [&](Node& n) { return n.buddy = buddy, 0; });
            }
            return r;
        }
        case UDM_SETRANGE:
        case UDM_SETRANGE32:
            change(window, [&](Node& n) {
                // The short form has the upper end in the low word and the lower end in the high
                // word, both signed. MAKELONG(100, 0) sets 0 to 100. The stored position is not
                // adjusted to the new range.
                n.high = message == UDM_SETRANGE ? static_cast<SHORT>(LOWORD(lParam))
                                                 : static_cast<int>(lParam);
                n.low = message == UDM_SETRANGE ? static_cast<SHORT>(HIWORD(lParam))
                                                : static_cast<int>(wParam);
                return 0;
            });
            return 0;
        case UDM_GETRANGE:
            return read(window, [](Node& n) { return MAKELONG(n.high, n.low); });
        case UDM_GETRANGE32:
            return read(window, [&](Node& n) {
                if (wParam) *reinterpret_cast<int*>(wParam) = n.low;
                if (lParam) *reinterpret_cast<int*>(lParam) = n.high;
                return 0;
            });
        case UDM_SETPOS:
        case UDM_SETPOS32: {
            // Read before the new position overwrites the buddy's text, so the answer includes
            // what the user has typed there.
            int previous = upDownPosition(window, nullptr);
            setUpDownPosition(window, message == UDM_SETPOS ? static_cast<SHORT>(LOWORD(lParam))
                                                            : static_cast<int>(lParam));
            return previous;
        }
        case UDM_GETPOS: {
            bool error;
            int position = upDownPosition(window, &error);
            // The low word carries the position and the high word is 1 when the buddy's text was
            // not usable. Only 16 bits of the position fit; UDM_GETPOS32 returns all of it and
            // reports the error through lParam.
            return MAKELONG(position, error ? 1 : 0);
        }
        case UDM_GETPOS32: {
            bool error;
            int position = upDownPosition(window, &error);
            if (lParam) *reinterpret_cast<BOOL*>(lParam) = error ? TRUE : FALSE;
            return position;
        }
        case UDM_SETBUDDY:
            return change(window, [&](Node& n) {
                HWND previous = n.buddy;
                n.buddy = reinterpret_cast<HWND>(wParam);
                return reinterpret_cast<LRESULT>(previous);
            });
        case UDM_GETBUDDY:
            return read(window, [](Node& n) { return reinterpret_cast<LRESULT>(n.buddy); });
        default:
            return commonProc(window, message, wParam, lParam, Kind::UpDown);
    }
}

// Expects the lock to be held. A column the row has no cell for reads as empty text, since rows
// are stored only as wide as they were filled. The result is the number of characters copied, 0
// for a bad index or no buffer.
LRESULT listViewText(Node& n, int item, int column, LPSTR out, int room) {
    if (item < 0 || item >= static_cast<int>(n.rows.size()) || column < 0) return 0;
    auto& cells = n.rows[static_cast<size_t>(item)].cells;
    std::string text = column < static_cast<int>(cells.size()) ? cells[static_cast<size_t>(column)]
                                                               : std::string();
    return out && room > 0 ? copyOut(text, reinterpret_cast<LPARAM>(out), static_cast<size_t>(room))
                           : 0;
}

void setCell(ListRow& row, int column, const char* text) {
    if (column < 0) return;
    // Widens the row on demand: writing column 3 of a row with one cell makes four, with columns 1
    // and 2 empty. The column is not compared with the list's columns, so cells may be filled
    // before the columns are added.
    if (row.cells.size() <= static_cast<size_t>(column)) row.cells.resize(static_cast<size_t>(column) + 1);
    row.cells[static_cast<size_t>(column)] = text ? text : "";
}

LRESULT CALLBACK listViewProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case LVM_INSERTCOLUMNA: {
            auto* c = reinterpret_cast<const LVCOLUMNA*>(lParam);
            if (!c) return -1;
            return change(window, [&](Node& n) -> LRESULT {
                // An index past the end appends, so the answer, not the index asked for, tells
                // where the column went.
                size_t at = std::min(static_cast<size_t>(wParam), n.columns.size());
                n.columns.insert(n.columns.begin() + static_cast<long>(at),
                                 ListColumn{(c->mask & LVCF_TEXT) && c->pszText ? c->pszText : "",
                                            (c->mask & LVCF_WIDTH) ? c->cx : 50});
                return static_cast<LRESULT>(at);
            });
        }
        case LVM_DELETECOLUMN:
            return change(window, [&](Node& n) -> LRESULT {
                if (wParam >= n.columns.size()) return FALSE;
                n.columns.erase(n.columns.begin() + static_cast<long>(wParam));
                return TRUE;
            });
        case LVM_GETCOLUMNWIDTH:
            return read(window, [&](Node& n) -> LRESULT {
                return wParam < n.columns.size() ? n.columns[wParam].width : 0;
            });
        case LVM_SETCOLUMNWIDTH:
            return change(window, [&](Node& n) -> LRESULT {
                if (wParam >= n.columns.size()) return FALSE;
                n.columns[wParam].width = static_cast<SHORT>(LOWORD(lParam));
                return TRUE;
            });
        case LVM_INSERTITEMA: {
            auto* item = reinterpret_cast<const LVITEMA*>(lParam);
            if (!item) return -1;
            return change(window, [&](Node& n) -> LRESULT {
                // A negative index inserts at the top and one past the end appends. Of the
                // caller's structure only the fields named in `mask` are taken; the others may
                // hold anything.
                size_t at = std::min(static_cast<size_t>(std::max(item->iItem, 0)), n.rows.size());
                ListRow row;
                // A new row has just its first cell; the further columns are filled later by
                // LVM_SETITEMA or LVM_SETITEMTEXTA.
                setCell(row, 0, (item->mask & LVIF_TEXT) ? item->pszText : "");
                if (item->mask & LVIF_PARAM) row.param = item->lParam;
                if (item->mask & LVIF_IMAGE) row.image = item->iImage;
                if (item->mask & LVIF_STATE) row.state = item->state & item->stateMask;
                n.rows.insert(n.rows.begin() + static_cast<long>(at), row);
                return static_cast<LRESULT>(at);
            });
        }
        case LVM_SETITEMA:
        case LVM_GETITEMA: {
            auto* item = reinterpret_cast<LVITEMA*>(lParam);
            if (!item) return FALSE;
            // One body for both directions, so index check and row lookup stay the same. The
            // choice at the end sends it through change for a set and through read for a get,
            // which keeps queries from notifying the observers.
            auto apply = [&](Node& n) -> LRESULT {
                if (item->iItem < 0 || item->iItem >= static_cast<int>(n.rows.size())) return FALSE;
                ListRow& row = n.rows[static_cast<size_t>(item->iItem)];
                if (message == LVM_SETITEMA) {
                    if (item->mask & LVIF_TEXT) setCell(row, item->iSubItem, item->pszText);
                    if (item->mask & LVIF_PARAM) row.param = item->lParam;
                    if (item->mask & LVIF_IMAGE) row.image = item->iImage;
                    // Bits outside stateMask keep their value. A focused row (1) that is given
                    // state 2 under mask 2 ends as 3, focused and selected.
                    if (item->mask & LVIF_STATE)
                        row.state = (row.state & ~item->stateMask) | (item->state & item->stateMask);
                } else {
                    // Here pszText is the caller's buffer and cchTextMax its size, terminator
                    // included.
                    if (item->mask & LVIF_TEXT)
                        listViewText(n, item->iItem, item->iSubItem, item->pszText, item->cchTextMax);
                    if (item->mask & LVIF_PARAM) item->lParam = row.param;
                    if (item->mask & LVIF_IMAGE) item->iImage = row.image;
                    if (item->mask & LVIF_STATE) item->state = row.state & item->stateMask;
                }
                return TRUE;
            };
            return message == LVM_SETITEMA ? change(window, apply) : read(window, apply);
        }
        case LVM_SETITEMTEXTA: {
            auto* item = reinterpret_cast<const LVITEMA*>(lParam);
            return change(window, [&](Node& n) -> LRESULT {
                if (!item || wParam >= n.rows.size()) return FALSE;
                setCell(n.rows[wParam], item->iSubItem, item->pszText);
                return TRUE;
            });
        }
        case LVM_GETITEMTEXTA: {
            auto* item = reinterpret_cast<const LVITEMA*>(lParam);
            return read(window, [&](Node& n) -> LRESULT {
                return item ? listViewText(n, static_cast<int>(wParam), item->iSubItem,
                                           item->pszText, item->cchTextMax)
                            : 0;
            });
        }
        case LVM_SETITEMSTATE: {
            auto* item = reinterpret_cast<const LVITEMA*>(lParam);
            return change(window, [&](Node& n) -> LRESULT {
                if (!item) return FALSE;
                int index = static_cast<int>(static_cast<INT_PTR>(wParam));
                for (size_t i = 0; i < n.rows.size(); ++i) {
                    // Index -1 addresses all rows, which is how a dialog selects or deselects
                    // everything with one message. The answer is TRUE even when no row has the
                    // given index.
                    if (index != -1 && static_cast<int>(i) != index) continue;
                    n.rows[i].state = (n.rows[i].state & ~item->stateMask) |
                                      (item->state & item->stateMask);
                }
                return TRUE;
            });
        }
        case LVM_GETITEMSTATE:
            return read(window, [&](Node& n) -> LRESULT {
                return wParam < n.rows.size() ? n.rows[wParam].state & static_cast<UINT>(lParam)
                                              : 0;
            });
        case LVM_GETITEMCOUNT:
            return read(window, [](Node& n) { return static_cast<LRESULT>(n.rows.size()); });
        case LVM_GETSELECTEDCOUNT:
            return read(window, [](Node& n) {
                return static_cast<LRESULT>(std::count_if(n.rows.begin(), n.rows.end(), [](auto& r) {
                    return (r.state & LVIS_SELECTED) != 0;
                }));
            });
        case LVM_GETNEXTITEM:
            return read(window, [&](Node& n) -> LRESULT {
                // Only the selected and focused flags are honoured. With both given a row must
                // have both; with neither, any row matches and the search simply yields the next
                // one.
                UINT want = LOWORD(lParam) & (LVNI_SELECTED | LVNI_FOCUSED);
                // The starting row itself is not examined, so a loop can pass the last answer back
                // in. Starting with -1 begins at row 0, and there is no wrapping.
                for (int i = static_cast<int>(static_cast<INT_PTR>(wParam)) + 1;
                     i < static_cast<int>(n.rows.size()); ++i)
                    if ((n.rows[static_cast<size_t>(i)].state & want) == want) return i;
                return -1;
            });
        case LVM_FINDITEMA: {
            auto* find = reinterpret_cast<const LVFINDINFOA*>(lParam);
            return read(window, [&](Node& n) -> LRESULT {
                if (!find) return -1;
                for (int i = static_cast<int>(static_cast<INT_PTR>(wParam)) + 1;
                     i < static_cast<int>(n.rows.size()); ++i) {
                    const ListRow& row = n.rows[static_cast<size_t>(i)];
                    // The conditions are alternatives: a row matches by its param or by the whole
                    // text of its first cell, ignoring case. As above, the search begins after
                    // wParam.
                    if ((find->flags & LVFI_PARAM) && row.param == find->lParam) return i;
                    if ((find->flags & LVFI_STRING) && find->psz && !row.cells.empty() &&
                        lstrcmpiA(row.cells[0].c_str(), find->psz) == 0)
                        return i;
                }
                return -1;
            });
        }
        case LVM_DELETEITEM:
            return change(window, [&](Node& n) -> LRESULT {
                if (wParam >= n.rows.size()) return FALSE;
                n.rows.erase(n.rows.begin() + static_cast<long>(wParam));
                return TRUE;
            });
        case LVM_DELETEALLITEMS:
            return change(window, [](Node& n) { return n.rows.clear(), TRUE; });
        case LVM_SORTITEMS: {
            auto compare = reinterpret_cast<PFNLVCOMPARE>(lParam);
            if (!compare) return FALSE;
            // The comparison may ask the list for its rows: sort a copy outside the lock.
            std::vector<ListRow> rows;
            read(window, [&](Node& n) { return rows = n.rows, 0; });
            // The callback gets the rows' params, not their indexes, so each row needs a param
            // that identifies it. The stable sort keeps rows that compare equal in their present
            // order.
            std::stable_sort(rows.begin(), rows.end(), [&](const ListRow& a, const ListRow& b) {
                return compare(a.param, b.param, static_cast<LPARAM>(wParam)) < 0;
            });
            return change(window, [&](Node& n) { return n.rows = rows, TRUE; });
        }
        // Answered with 0 and not recorded.
        case LVM_SETEXTENDEDLISTVIEWSTYLE:
        case LVM_SETIMAGELIST:
        case LVM_ENSUREVISIBLE:
            return 0;
        default:
            return commonProc(window, message, wParam, lParam, Kind::ListView);
    }
}

LRESULT CALLBACK tabProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return commonProc(window, message, wParam, lParam, Kind::Tab);
}

// One entry serves both ways: registerClasses takes name and procedure from it, and classNameOf
// looks up the name by kind. A new control class needs its entry here to be created from a
// template.
struct ClassEntry {
    const char* name;
    WNDPROC proc;
    Kind kind;
};
const ClassEntry kClasses[] = {
    {"Static", staticProc, Kind::Static},
    {"Edit", editProc, Kind::Edit},
    {"Button", buttonProc, Kind::Button},
    {"ComboBox", comboProc, Kind::ComboBox},
    {"ListBox", listBoxProc, Kind::ListBox},
    {WC_LISTVIEWA, listViewProc, Kind::ListView},
    {PROGRESS_CLASSA, progressProc, Kind::Progress},
    {UPDOWN_CLASSA, upDownProc, Kind::UpDown},
    {WC_TABCONTROLA, tabProc, Kind::Tab},
};

}  // namespace

// Defined with the dialog manager in dialog.cpp; declared here because the dialog class is
// registered together with the controls.
LRESULT CALLBACK dialogWindowProc(HWND, UINT, WPARAM, LPARAM);

void registerClasses() {
    // createDialog calls this for every dialog, from whichever thread, so the classes must be
    // registered just once.
    static std::once_flag once;
    std::call_once(once, [] {
        for (auto& c : kClasses) {
            WNDCLASSA wc{};
            wc.lpfnWndProc = c.proc;
            wc.lpszClassName = c.name;
            RegisterClassA(&wc);
        }
        WNDCLASSA dialog{};
        dialog.lpfnWndProc = dialogWindowProc;
        // Reserves the window's extra bytes that hold the dialog procedure and message result;
        // DWLP_DLGPROC and DWLP_MSGRESULT are offsets into them.
        dialog.cbWndExtra = DLGWINDOWEXTRA;
        dialog.lpszClassName = WC_DIALOG;
        RegisterClassA(&dialog);
    });
}

const char* classNameOf(Kind kind) {
    for (auto& c : kClasses)
        if (c.kind == kind) return c.name;
    // Check boxes, radio buttons and group boxes have no entry of their own. They are created as
    // "Button", and buttonProc finds the kind again from the style. What remains is a nested
    // dialog.
    switch (kind) {
        case Kind::CheckBox:
        case Kind::RadioButton:
        case Kind::GroupBox:
            return "Button";
        default:
            return WC_DIALOG;
    }
}

}  // namespace winui::detail

extern "C" void InitCommonControls() {
    winui::detail::registerClasses();
}
