// What a user does to a control, told to the dialog as the control would tell it.
#include "ui/internal.h"
#include "win/codepage.h"
#include "win/system.h"

namespace winui {
namespace {

using detail::modelLock;
using detail::Node;
using detail::nodeOf;

// The control's node when a user can reach it: it exists, is shown and enabled, and belongs to
// this thread.
std::shared_ptr<Node> reachable(HWND control) {
    if (!IsWindow(control) || !IsWindowVisible(control) || !IsWindowEnabled(control)) return nullptr;
    if (GetWindowThreadProcessId(control, nullptr) != GetCurrentThreadId()) return nullptr;
    // IsWindowEnabled looks at one window alone, so a disabled dialog above the control is found
    // only by climbing until a window without WS_CHILD.
    for (HWND h = control; GetWindowLongPtrA(h, GWL_STYLE) & WS_CHILD;) {  // up to its top window
        h = GetParent(h);
        if (!h || !IsWindowEnabled(h)) return nullptr;
    }
    return nodeOf(control);
}

DWORD styleOf(HWND window) {
    return static_cast<DWORD>(GetWindowLongPtrA(window, GWL_STYLE));
}

// Index -1 addresses every row, so the first message clears selection and focus throughout the
// list before the second sets them on `row`. The parent then gets one LVN_ITEMCHANGED, for the new
// row.
void selectRow(HWND listView, int row) {
    LVITEMA clear{};
    clear.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageA(listView, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&clear));
    LVITEMA set = clear;
    set.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageA(listView, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&set));
    NMLISTVIEW changed{};
    changed.iItem = row;
    changed.uNewState = set.state;
    changed.uChanged = LVIF_STATE;
    detail::notifyParent(listView, LVN_ITEMCHANGED, &changed.hdr);
}

}  // namespace

// Replaces the whole text rather than inserting at a caret. Where a keyboard could not type, as in
// a read-only edit or a drop-down list, it returns false and changes nothing.
bool typeInto(HWND control, const std::string& text) {
    auto n = reachable(control);
    if (!n || (n->kind != Kind::Edit && n->kind != Kind::ComboBox)) return false;
    DWORD style = styleOf(control);
    if (n->kind == Kind::Edit && (style & ES_READONLY)) return false;
    if (n->kind == Kind::ComboBox && (style & 0x3u) == CBS_DROPDOWNLIST) return false;
    std::string typed;
    for (char c : text)  // a number field takes digits only, as its keyboard filter does
        if (!(n->kind == Kind::Edit && (style & ES_NUMBER)) || (c >= '0' && c <= '9')) typed += c;
    // Copied under the lock, which is released before the messages below, so this function doesn't
    // hold it while the dialog's handlers run.
    int limit;
    {
        std::lock_guard guard(modelLock());
        limit = n->limit;
    }
    // The limit counts bytes and applies after the digit filter, so dropped characters use up no
    // room. With a limit of 4 and two 3-byte characters, cut reaches 3, then 3 + 3 > 4 ends the
    // loop and one character is kept. A limit of 0 means no cut.
    if (limit > 0 && typed.size() > static_cast<size_t>(limit)) {
        size_t cut = 0;  // never half a character
        while (cut < typed.size()) {
            size_t length = winplat::charLength(CP_ACP, typed.data() + cut, typed.size() - cut);
            if (cut + length > static_cast<size_t>(limit)) break;
            cut += length;
        }
        typed.resize(cut);
    }
    SetFocus(control);
    SetWindowTextA(control, typed.c_str());
    if (n->kind == Kind::ComboBox) detail::commandToParent(control, CBN_EDITCHANGE);
    return true;
}

bool click(HWND control) {
    auto n = reachable(control);
    if (!n) return false;
    switch (n->kind) {
        case Kind::Button:
        case Kind::CheckBox:
        case Kind::RadioButton:
            SetFocus(control);
            SendMessageA(control, BM_CLICK, 0, 0);
            return true;
        case Kind::Static:
            // In Win32 a static control reports clicks only when it has SS_NOTIFY.
            if (!(styleOf(control) & SS_NOTIFY)) return false;
            detail::commandToParent(control, 0);  // STN_CLICKED
            return true;
        default:
            return false;
    }
}

// The index counts from 0. For the list kinds the selection is set before the parent is notified,
// so a handler that asks the control for its selection gets the new one.
bool chooseIndex(HWND control, int index) {
    auto n = reachable(control);
    if (!n) return false;
    int count;
    {
        std::lock_guard guard(modelLock());
        count = static_cast<int>(n->kind == Kind::ListView ? n->rows.size() : n->items.size());
    }
    if (index < 0 || index >= count) return false;
    switch (n->kind) {
        case Kind::ComboBox:
            SetFocus(control);
            SendMessageA(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
            detail::commandToParent(control, CBN_SELCHANGE);
            return true;
        case Kind::ListBox:
            SetFocus(control);
            SendMessageA(control, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
            if (styleOf(control) & LBS_NOTIFY) detail::commandToParent(control, LBN_SELCHANGE);
            return true;
        case Kind::ListView: {
            SetFocus(control);
            selectRow(control, index);
            NMITEMACTIVATE clickNotice{};
            clickNotice.iItem = index;
            detail::notifyParent(control, NM_CLICK, &clickNotice.hdr);
            return true;
        }
        case Kind::Tab:
            return selectPage(GetParent(control), index);
        default:
            return false;
    }
}

// Compares the exact text, in the first column for a list view, and takes the first of duplicates.
// The lock ends before chooseIndex, which takes it again and tests the range anew, so an index
// past the end of a list that has since shrunk is refused.
bool choose(HWND control, const std::string& item) {
    auto n = nodeOf(control);
    if (!n) return false;
    int index = -1;
    {
        std::lock_guard guard(modelLock());
        if (n->kind == Kind::ListView) {
            for (size_t i = 0; i < n->rows.size() && index < 0; ++i)
                if (!n->rows[i].cells.empty() && n->rows[i].cells[0] == item)
                    index = static_cast<int>(i);
        } else {
            for (size_t i = 0; i < n->items.size() && index < 0; ++i)
                if (n->items[i] == item) index = static_cast<int>(i);
        }
    }
    return index >= 0 && chooseIndex(control, index);
}

// True doesn't mean that the position moved: the parent may refuse the step, or the end of the
// range may stop it.
bool spin(HWND upDown, int delta) {
    auto n = reachable(upDown);
    if (!n || n->kind != Kind::UpDown) return false;
    BOOL error = FALSE;
    int position = static_cast<int>(SendMessageA(upDown, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&error)));
    NMUPDOWN notice{};
    notice.iPos = position;
    notice.iDelta = delta;
    if (detail::notifyParent(upDown, UDN_DELTAPOS, &notice.hdr)) return true;  // refused
    int low, high;
    {
        std::lock_guard guard(modelLock());
        // The ends may be stored in either order, and std::clamp needs low <= high.
        low = std::min(n->low, n->high);
        high = std::max(n->low, n->high);
    }
    // iDelta is read back from the notice because the parent may have changed it. With a range of
    // 1 to 10, position 10 and a delta of 1, next is 11: UDS_WRAP makes it 1, otherwise the clamp
    // holds it at 10.
    int next = position + notice.iDelta;
    if (styleOf(upDown) & UDS_WRAP)
        next = next > high ? low : next < low ? high : next;
    SendMessageA(upDown, UDM_SETPOS32, 0, std::clamp(next, low, high));
    return true;
}

bool clickColumn(HWND listView, int column) {
    auto n = reachable(listView);
    if (!n || n->kind != Kind::ListView) return false;
    NMLISTVIEW notice{};
    // No row is meant: the click is on a column header.
    notice.iItem = -1;
    notice.iSubItem = column;
    detail::notifyParent(listView, LVN_COLUMNCLICK, &notice.hdr);
    return true;
}

// For a list view the parent hears LVN_ITEMCHANGED, NM_CLICK and then NM_DBLCLK, since chooseIndex
// plays the first click.
bool doubleClickRow(HWND listView, int row) {
    if (!chooseIndex(listView, row)) return false;
    NMITEMACTIVATE notice{};
    notice.iItem = row;
    detail::notifyParent(listView, NM_DBLCLK, &notice.hdr);
    return true;
}

bool pressKey(HWND window, WPARAM key) {
    if (!IsWindow(window)) return false;
    // Keys reach the focused control through the thread's queue, and the dialog's loop hands
    // them to the dialog's keyboard handling.
    HWND focus = GetFocus();
    // A focused control inside `window` gets the key; focus elsewhere must not draw the key away
    // from `window`.
    HWND target = focus && (focus == window || IsChild(window, focus)) ? focus : window;
    // Posted, not sent: true means that the key is queued, and its effect comes when the message
    // loop runs.
    return PostMessageA(target, WM_KEYDOWN, key, 0) != FALSE;
}

bool selectPage(HWND sheet, int index) {
    if (!detail::isSheet(sheet) || !IsWindowEnabled(sheet)) return false;
    return detail::sheetSelectPage(sheet, index);
}

}  // namespace winui
