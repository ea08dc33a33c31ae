// The dialog manager: dialogs made from templates, the modal loop, the default dialog
// procedure, dialog keyboard handling, keyboard focus and activation, and the dialog-item calls.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "ui/internal.h"
#include "win/errors.h"
#include "win/system.h"

namespace winui::detail {
namespace {

// One message per thread, so a failure on one thread does not replace what another is about to
// read through lastDialogError.
thread_local std::string dialogError;

// Focus and activation belong to a thread's input; attached threads share their target's.
struct Input {
    // Handles may outlive their windows here; inputWindow checks them when they are read.
    HWND focus = nullptr;
    HWND active = nullptr;
};
struct InputTable {
    std::mutex lock;
    // Maps an attached thread to the thread it was attached to. `inputs` is keyed by the owner
    // that inputOwner finds, so a whole chain shares one entry. The lock guards all the fields,
    // the foreground window included.
    std::map<DWORD, DWORD> attachedTo;
    std::map<DWORD, Input> inputs;
    HWND foreground = nullptr;
};
InputTable& inputTable() {
    // Allocated once and never freed, so threads still running while the process shuts down can go
    // on using it.
    static auto* t = new InputTable;
    return *t;
}
DWORD inputOwner(InputTable& t, DWORD thread) {
    // The caller holds the table's lock. With 7 attached to 5 and 5 to 3, a call for 7 returns 3;
    // a thread without an attachment owns its own input.
    for (int hops = 0; hops < 16; ++hops) {  // attachments never loop far; bounded anyway
        auto it = t.attachedTo.find(thread);
        if (it == t.attachedTo.end()) break;
        thread = it->second;
    }
    return thread;
}

// The focus or the active window of this thread's input, while it is a window.
HWND inputWindow(HWND Input::*member) {
    auto& t = inputTable();
    HWND h;
    {
        std::lock_guard guard(t.lock);
        // `member` picks focus or active, so both queries share this lookup. The subscript creates
        // an empty entry the first time a thread asks.
        h = t.inputs[inputOwner(t, GetCurrentThreadId())].*member;
    }
    // A destroyed window reads as none, so callers never have to clear the table when a window
    // goes.
    return h && IsWindow(h) ? h : nullptr;
}

// On failure both the readable message and the Win32 last error are set, and `t` must not be used.
bool loadNamed(HINSTANCE instance, LPCSTR name, DialogTemplate& t) {
    bool valid;
    UINT id = resourceIdOf(name, valid);
    std::string error;
    if (!valid) {
        setDialogError("dialog templates are numbered, not named");
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return false;
    }
    if (!loadDialogTemplate(instance, id, t, error)) {
        setDialogError(error);
        // Tells the two failures apart by the wording of the message from loadDialogTemplate.
        // Changing that text there would turn a missing template into ERROR_INVALID_DATA.
        SetLastError(error.find("no such template") != std::string::npos
                         ? ERROR_RESOURCE_NAME_NOT_FOUND
                         : ERROR_INVALID_DATA);
        return false;
    }
    return true;
}

// By the control's own style: a dialog being made is not shown yet.
bool tabbable(HWND h) {
    DWORD style = static_cast<DWORD>(GetWindowLongPtrA(h, GWL_STYLE));
    return (style & WS_TABSTOP) && (style & WS_VISIBLE) && !(style & WS_DISABLED);
}

// The controls a Tab press walks through, pages included.
void collectTabStops(HWND parent, std::vector<HWND>& out) {
    for (HWND h = GetWindow(parent, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
        auto n = nodeOf(h);
        // A nested dialog is not a stop itself; its controls take its place in the order. A hidden
        // page is skipped whole, as its controls still carry WS_VISIBLE in their own style and
        // would otherwise pass the test.
        if (n && n->kind == Kind::Dialog) {
            if (GetWindowLongPtrA(h, GWL_STYLE) & WS_VISIBLE) collectTabStops(h, out);
        } else if (tabbable(h)) {
            out.push_back(h);
        }
    }
}

HWND defaultButton(HWND dialog) {
    // Looks at direct children only, so a default button on a nested page does not count for the
    // outer dialog.
    for (HWND h = GetWindow(dialog, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
        auto n = nodeOf(h);
        if (n && n->defaultButton) return h;
    }
    return nullptr;
}

}  // namespace

LRESULT setTextAndTell(HWND window, LPARAM text) {
    // Goes to DefWindowProcA directly. Sending WM_SETTEXT would lead back into the window
    // procedure that called this.
    LRESULT r = DefWindowProcA(window, WM_SETTEXT, 0, text);
    notifyChanged(window);
    return r;
}

void setDialogError(const std::string& error) {
    dialogError = error;
    // An empty string only clears the previous message and prints nothing.
    if (!error.empty()) std::fprintf(stderr, "dialog manager: %s\n", error.c_str());
}

// The control's id goes in the low word and the code in the high word: control 5 with EN_CHANGE
// (0x0300) gives 0x03000005. The send is synchronous, so the dialog has reacted by the time this
// returns.
void commandToParent(HWND control, WORD code) {
    HWND parent = GetParent(control);
    if (parent)
        SendMessageA(parent, WM_COMMAND,
                     static_cast<WPARAM>(MAKELONG(GetDlgCtrlID(control), code)),
                     reinterpret_cast<LPARAM>(control));
}

// The caller owns `header`, which may be the start of a larger structure. It has to stay valid
// only during the call, since the message is sent and not posted. The result is the parent's
// answer, or 0 without a parent.
LRESULT notifyParent(HWND control, UINT code, NMHDR* header) {
    header->hwndFrom = control;
    header->idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(control));
    header->code = code;
    HWND parent = GetParent(control);
    return parent ? SendMessageA(parent, WM_NOTIFY, header->idFrom,
                                 reinterpret_cast<LPARAM>(header))
                  : 0;
}

HWND createDialog(HINSTANCE instance, const DialogTemplate& t, HWND parent, DLGPROC proc,
                  LPARAM param, bool modal) {
    registerClasses();
    // Clears the message of an earlier failure, so that after a success lastDialogError is empty.
    setDialogError("");
    DWORD style = t.header.style;
    bool child = style & WS_CHILD;
    if (child && !parent) {
        setDialogError("a child dialog needs a parent");
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A child dialog sits directly in `parent`. Any other is owned by the top-level window around
    // it, so a call made from a nested page still gets a proper owner.
    HWND owner = child || !parent ? parent : GetAncestor(parent, GA_ROOT);
    // Created without WS_VISIBLE whatever the template says, so the dialog does not appear half
    // built; showing it is left to the end.
    HWND dialog = CreateWindowExA(
        t.header.dwExtendedStyle | (style & DS_CONTROL ? WS_EX_CONTROLPARENT : 0), WC_DIALOG,
        t.caption.c_str(), style & ~WS_VISIBLE, unitsToPixelsX(t.header.x),
        unitsToPixelsY(t.header.y), unitsToPixelsX(t.header.cx), unitsToPixelsY(t.header.cy), owner,
        nullptr, instance, nullptr);
    if (!dialog) {
        setDialogError("dialog " + std::to_string(t.id) + ": its window could not be made");
        return nullptr;
    }
    auto node = std::make_shared<Node>();
    node->kind = Kind::Dialog;
    node->templateId = t.id;
    node->modal = modal;
    // Templates give position and size, while a RECT holds edges: x 10 with width 50 gives left 10
    // and right 60. The values stay in dialog units.
    node->dlu = RECT{t.header.x, t.header.y, t.header.x + t.header.cx, t.header.y + t.header.cy};
    addNode(dialog, node);
    // Until now DefDlgProcA found no procedure, so messages sent during creation got the default
    // handling. From here on the dialog's own procedure sees them all, including those its
    // controls send while they are created.
    SetWindowLongPtrA(dialog, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
    for (const ControlTemplate& c : t.controls) {
        RECT r = c.rect;
        HWND control = CreateWindowExA(
            c.exStyle, classNameOf(c.kind), c.text.c_str(), c.style | WS_CHILD,
            unitsToPixelsX(r.left), unitsToPixelsY(r.top), unitsToPixelsX(r.right - r.left),
            unitsToPixelsY(r.bottom - r.top), dialog,
            reinterpret_cast<HANDLE>(static_cast<INT_PTR>(c.id)), instance, nullptr);
        // A control's node is made in its WM_CREATE, so a missing one means the control is not
        // usable. One failed control gives up the whole dialog, and destroying it takes the
        // finished controls along.
        auto n = control ? nodeOf(control) : nullptr;
        if (!n) {
            DestroyWindow(dialog);
            setDialogError("dialog " + std::to_string(t.id) + ": control " + std::to_string(c.id) +
                           " could not be made");
            return nullptr;
        }
        std::lock_guard guard(modelLock());
        n->dlu = r;
        n->limit = c.limit;
    }
    // Found before WM_INITDIALOG, because the message passes it to the dialog procedure. The
    // handler may destroy it, hence the second check before the focus is set.
    HWND first = GetNextDlgTabItem(dialog, nullptr, FALSE);
    LRESULT focusDefault = SendMessageA(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
    // The dialog procedure may have destroyed the dialog while it handled WM_INITDIALOG; the
    // handle must not be used after that.
    if (!IsWindow(dialog)) {
        setDialogError("dialog " + std::to_string(t.id) + " ended itself while it was made");
        return nullptr;
    }
    if (focusDefault && first && IsWindow(first)) SetFocus(first);
    // A modal dialog is shown by runModalTemplate instead, which first checks whether it has
    // already ended.
    if ((style & WS_VISIBLE) && !modal) ShowWindow(dialog, SW_SHOW);
    notifyOpened(dialog);
    return dialog;
}

INT_PTR runModal(HWND dialog) {
    // Looked up once before the loop: when the window is destroyed its node leaves the model, yet
    // `ended` and `result` are still read from it.
    auto node = nodeOf(dialog);
    if (!node) return -1;
    for (;;) {
        {
            // Checked under the lock on each pass, since EndDialog may be called from another
            // thread.
            std::lock_guard guard(modelLock());
            if (node->ended) break;
        }
        if (!IsWindow(dialog)) break;
        MSG msg;
        if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {  // the thread ends: so does the dialog, and the loop
                // The message was taken from the queue here, so it is posted again for the loops
                // further out; without that only this dialog would end and the thread would go on.
                PostQuitMessage(static_cast<int>(msg.wParam));
                std::lock_guard guard(modelLock());
                node->ended = true;
                break;
            }
            if (!IsDialogMessageA(dialog, &msg)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            continue;
        }
        User* user = currentUser();
        // The user is asked only when the queue is empty. If it did something, the loop looks for
        // the resulting messages at once instead of waiting.
        if (user && user->idle(dialog)) continue;
        // Wakes for new input, such as the WM_NULL from EndDialog, or when the time is up, 50
        // milliseconds without a user, so the checks above run again in any case.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, user ? user->pollMilliseconds() : 50,
                                  QS_ALLINPUT);
    }
    std::lock_guard guard(modelLock());
    return node->result;
}

// A modal dialog from a parsed template: made, shown (unless its template is hidden), run until
// it ends, then its owner is enabled again and it is destroyed.
INT_PTR runModalTemplate(HINSTANCE instance, const DialogTemplate& t, HWND parent, DLGPROC proc,
                         LPARAM param) {
    HWND owner = parent ? GetAncestor(parent, GA_ROOT) : nullptr;
    // Remembers whether the owner was enabled. An owner already disabled, say by an outer modal
    // dialog, is left that way afterwards.
    bool disableOwner = owner && IsWindowEnabled(owner);
    // Taken before createDialog, which may move the focus into the new dialog.
    HWND focusBefore = GetFocus();
    if (disableOwner) EnableWindow(owner, FALSE);
    HWND dialog = createDialog(instance, t, parent, proc, param, true);
    if (!dialog) {
        if (disableOwner && IsWindow(owner)) EnableWindow(owner, TRUE);
        return -1;
    }
    auto node = nodeOf(dialog);
    bool ended;
    {
        std::lock_guard guard(modelLock());
        // The procedure may call EndDialog during WM_INITDIALOG. Such a dialog is never shown;
        // runModal then returns at once with the result given there.
        ended = node->ended;
    }
    if ((t.header.style & WS_VISIBLE) && !ended) {
        ShowWindow(dialog, SW_SHOW);
        SetActiveWindow(dialog);
    }
    INT_PTR result = runModal(dialog);
    // The owner is enabled before the dialog goes away and the old focus restored after it. Each
    // window is checked first, as the dialog's code may have destroyed it.
    if (disableOwner && IsWindow(owner)) EnableWindow(owner, TRUE);
    DestroyWindow(dialog);
    if (focusBefore && IsWindow(focusBefore)) SetFocus(focusBefore);
    return result;
}

}  // namespace winui::detail

namespace winui {
std::string lastDialogError() {
    return detail::dialogError;
}
}  // namespace winui

using namespace winui;
using namespace winui::detail;

namespace winui::detail {
// The window procedure of every dialog: its dialog procedure first, then the defaults.
LRESULT CALLBACK dialogWindowProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefDlgProcA(dialog, message, wParam, lParam);
}
}  // namespace winui::detail

extern "C" {

LRESULT DefDlgProcA(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrA(dialog, DWLP_DLGPROC));
    // Clears the result left by an earlier message, so a procedure that handles a notification
    // without setting one answers 0.
    if (message == WM_NOTIFY) SetWindowLongPtrA(dialog, DWLP_MSGRESULT, 0);
    INT_PTR handled = proc ? proc(dialog, message, wParam, lParam) : FALSE;
    // The dialog procedure has already seen this message, so it can free its data while the node
    // still exists. A window that never got a node was never a dialog to the observers, and its
    // closing is not reported.
    if (message == WM_NCDESTROY) {
        bool dialogNode = nodeOf(dialog) != nullptr;
        removeNode(dialog);
        if (dialogNode) notifyClosed(dialog);
        return 0;
    }
    if (handled) {
        switch (message) {
            case WM_INITDIALOG:
            case WM_CTLCOLORSTATIC:
                // For these messages the procedure's return value is itself the answer, for
                // instance a brush. For the others it only says "handled", and the answer is in
                // DWLP_MSGRESULT.
                return handled;
            default:
                return GetWindowLongPtrA(dialog, DWLP_MSGRESULT);
        }
    }
    switch (message) {
        case WM_INITDIALOG:
            return TRUE;  // focus the first control
        case WM_CLOSE:
            // Closing counts as pressing Cancel. The command is sent even if the dialog has no
            // such button; lParam is then null.
            SendMessageA(dialog, WM_COMMAND, IDCANCEL,
                         reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
            return 0;
        case DM_GETDEFID: {
            HWND button = defaultButton(dialog);
            // The marker in the high word separates "the default button has this id" from the
            // plain 0 for "none".
            return button ? MAKELONG(GetDlgCtrlID(button), DC_HASDEFID) : 0;
        }
        case DM_SETDEFID:
            for (HWND h = GetWindow(dialog, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
                auto n = nodeOf(h);
                // Other button kinds are passed over, because BM_SETSTYLE would replace their type
                // bits and turn them into push buttons.
                if (!n || (n->kind != Kind::Button)) continue;
                bool isDefault = GetDlgCtrlID(h) == static_cast<int>(wParam);
                // Only buttons whose state differs get the message: normally the old default,
                // which loses the mark, and the new one.
                if (isDefault != n->defaultButton)
                    SendMessageA(h, BM_SETSTYLE, isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
            }
            return TRUE;
        case WM_NEXTDLGCTL: {
            // lParam decides what wParam means: the control to focus when it is nonzero, otherwise
            // the direction, with nonzero for backwards.
            HWND next = lParam ? reinterpret_cast<HWND>(wParam)
                               : GetNextDlgTabItem(dialog, GetFocus(), wParam ? TRUE : FALSE);
            if (next) SetFocus(next);
            return 0;
        }
        case WM_ENABLE:
        case WM_SHOWWINDOW:
            notifyChanged(dialog);
            return 0;
        case WM_SETTEXT:
            return setTextAndTell(dialog, lParam);
        default:
            return DefWindowProcA(dialog, message, wParam, lParam);
    }
}

INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC proc,
                        LPARAM param) {
    DialogTemplate t;
    if (!loadNamed(instance, templateName, t)) return -1;
    return runModalTemplate(instance, t, parent, proc, param);
}

HWND CreateDialogParamA(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC proc,
                        LPARAM param) {
    DialogTemplate t;
    if (!loadNamed(instance, templateName, t)) return nullptr;
    return createDialog(instance, t, parent, proc, param, false);
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
    auto node = nodeOf(dialog);
    // Only dialogs can be ended; a control's handle fails like an unknown window.
    if (!node || node->kind != Kind::Dialog) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    bool modal;
    {
        std::lock_guard guard(modelLock());
        // Only marks the dialog as ended. runModal sees the mark and returns, and runModalTemplate
        // destroys the window, so the handle stays valid while the calling handler finishes.
        node->ended = true;
        node->result = result;
        modal = node->modal;
    }
    // A modeless dialog is only hidden; a modal one ends with its loop, which may be waiting on
    // another thread.
    if (GetWindowThreadProcessId(dialog, nullptr) == GetCurrentThreadId()) ShowWindow(dialog, SW_HIDE);
    // Carries no meaning of its own; it wakes the wait in runModal so that the mark is seen
    // without delay.
    if (modal) PostMessageA(dialog, WM_NULL, 0, 0);
    return TRUE;
}

HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
    std::vector<HWND> stops;
    collectTabStops(dialog, stops);
    if (stops.empty()) return nullptr;
    auto at = std::find(stops.begin(), stops.end(), control);
    // A control that is null or not a tab stop has no place in the order, so the walk starts at
    // the end that fits the direction.
    if (at == stops.end()) return previous ? stops.back() : stops.front();
    size_t i = static_cast<size_t>(at - stops.begin());
    size_t n = stops.size();
    // Wraps at both ends. Adding `n` first keeps the unsigned index from going below zero: with
    // three stops, back from 0 gives (0 + 3 - 1) % 3 = 2.
    return stops[previous ? (i + n - 1) % n : (i + 1) % n];
}

BOOL IsDialogMessageA(HWND dialog, LPMSG msg) {
    // FALSE means the message belongs to another window and the caller must dispatch it. TRUE
    // means it has been dealt with, and dispatching it again would deliver it twice.
    if (!msg || !dialog || (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd))) return FALSE;
    if (msg->message == WM_KEYDOWN) {
        HWND focus = GetFocus();
        auto focusNode = focus ? nodeOf(focus) : nullptr;
        // A focus without a node counts as Dialog, which matches none of the button tests below.
        Kind focusKind = focusNode ? focusNode->kind : Kind::Dialog;
        switch (msg->wParam) {
            case VK_TAB:
                SendMessageA(dialog, WM_NEXTDLGCTL, msg->lParam ? 1 : 0, FALSE);
                return TRUE;
            case VK_RETURN: {
                // A focused push button wins over the default one. Otherwise the default id is
                // used, or IDOK if there is none.
                HWND button = focusKind == Kind::Button ? focus : nullptr;
                if (!button) {
                    LRESULT defId = SendMessageA(dialog, DM_GETDEFID, 0, 0);
                    int id = HIWORD(defId) == DC_HASDEFID ? LOWORD(defId) : IDOK;
                    button = GetDlgItem(dialog, id);
                    if (!button) {
                        // No control has this id, yet the command is sent, so a dialog without an
                        // OK button can still react to Enter.
                        SendMessageA(dialog, WM_COMMAND, static_cast<WPARAM>(id), 0);
                        return TRUE;
                    }
                }
                // A disabled button blocks the command, but the key is used up all the same.
                if (IsWindowEnabled(button))
                    SendMessageA(dialog, WM_COMMAND,
                                 static_cast<WPARAM>(MAKELONG(GetDlgCtrlID(button), BN_CLICKED)),
                                 reinterpret_cast<LPARAM>(button));
                return TRUE;
            }
            case VK_ESCAPE: {
                HWND cancel = GetDlgItem(dialog, IDCANCEL);
                // A missing Cancel button does not stop Escape; a disabled one does.
                if (!cancel || IsWindowEnabled(cancel))
                    SendMessageA(dialog, WM_COMMAND, IDCANCEL, reinterpret_cast<LPARAM>(cancel));
                return TRUE;
            }
            case VK_SPACE:
                if (focusKind == Kind::Button || focusKind == Kind::CheckBox ||
                    focusKind == Kind::RadioButton) {
                    SendMessageA(focus, BM_CLICK, 0, 0);
                    return TRUE;
                }
                // For other controls the space is ordinary input and goes on to the dispatch
                // below.
                break;
            default:
                break;
        }
    }
    DispatchMessageA(msg);
    return TRUE;
}

BOOL MapDialogRect(HWND, LPRECT rect) {
    // The dialog is not looked at, as one scale serves all of them. The rectangle is converted in
    // place.
    if (!rect) return FALSE;
    rect->left = unitsToPixelsX(rect->left);
    rect->right = unitsToPixelsX(rect->right);
    rect->top = unitsToPixelsY(rect->top);
    rect->bottom = unitsToPixelsY(rect->bottom);
    return TRUE;
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND control = GetDlgItem(dialog, id);
    return control ? SendMessageA(control, message, wParam, lParam) : 0;
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
    HWND control = GetDlgItem(dialog, id);
    return control ? SetWindowTextA(control, text) : FALSE;
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR text, int maxCount) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) {
        // Leaves an empty string, so a caller that ignores the result does not read an unset
        // buffer; GetDlgItemInt depends on this.
        if (text && maxCount > 0) text[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextA(control, text, maxCount));
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned) {
    // The same bits give different texts: 0xFFFFFFFF is written as "-1" when signed and as
    // "4294967295" otherwise.
    std::string text = isSigned ? std::to_string(static_cast<int>(value)) : std::to_string(value);
    return SetDlgItemTextA(dialog, id, text.c_str());
}

UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned) {
    char text[64];
    GetDlgItemTextA(dialog, id, text, sizeof text);
    const char* p = text;
    while (*p == ' ') ++p;
    // Without `isSigned` a minus sign is not skipped and then fails the digit test.
    bool negative = isSigned && *p == '-';
    if (negative) ++p;
    long long value = 0;
    bool ok = *p >= '0' && *p <= '9';
    for (; ok && *p; ++p) {
        if (*p < '0' || *p > '9') {
            ok = false;
            break;
        }
        value = value * 10 + (*p - '0');
        // Stops the loop as soon as the limit is passed, so `value` cannot overflow however many
        // digits follow. The signed limit is 0x80000000 to let -2147483648 through; the check
        // after the loop rejects that size without a minus sign.
        if (value > (isSigned ? 0x80000000LL : 0xFFFFFFFFLL)) ok = false;
    }
    if (ok && isSigned && !negative && value > 0x7FFFFFFFLL) ok = false;
    if (translated) *translated = ok ? TRUE : FALSE;
    // Failure and a real zero both return 0; only `translated` tells them apart.
    if (!ok) return 0;
    return static_cast<UINT>(negative ? -value : value);
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) return FALSE;
    SendMessageA(control, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    return static_cast<UINT>(SendDlgItemMessageA(dialog, id, BM_GETCHECK, 0, 0));
}

BOOL CheckRadioButton(HWND dialog, int firstId, int lastId, int checkId) {
    // The range includes both ends, and ids without a control are skipped. The caller must number
    // the buttons of a group consecutively.
    for (int id = firstId; id <= lastId; ++id)
        if (HWND control = GetDlgItem(dialog, id))
            SendMessageA(control, BM_SETCHECK, id == checkId ? BST_CHECKED : BST_UNCHECKED, 0);
    return TRUE;
}

HWND SetFocus(HWND window) {
    if (window && !IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    auto& t = inputTable();
    HWND previous;
    {
        // The lock covers only the table. The focus messages go out after it is released, because
        // their handlers may call GetFocus or SetFocus, which lock the same mutex and would block
        // forever.
        std::lock_guard guard(t.lock);
        Input& input = t.inputs[inputOwner(t, GetCurrentThreadId())];
        previous = input.focus;
        // Focusing the same window again sends no messages.
        if (previous == window) return previous;
        input.focus = window;
        // Taking the focus also activates the top-level window around the control. Clearing it
        // with null leaves the active window as it is.
        if (window) input.active = GetAncestor(window, GA_ROOT);
    }
    if (previous && IsWindow(previous))
        SendMessageA(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
    if (window) SendMessageA(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous && IsWindow(previous) ? previous : nullptr;
}

HWND GetFocus() {
    return inputWindow(&Input::focus);
}

HWND GetActiveWindow() {
    return inputWindow(&Input::active);
}

HWND SetActiveWindow(HWND window) {
    auto& t = inputTable();
    HWND previous;
    {
        std::lock_guard guard(t.lock);
        Input& input = t.inputs[inputOwner(t, GetCurrentThreadId())];
        previous = input.active;
        // Stores the top-level window even when given a control, and sends no message.
        input.active = window ? GetAncestor(window, GA_ROOT) : nullptr;
    }
    return previous && IsWindow(previous) ? previous : nullptr;
}

BOOL SetForegroundWindow(HWND window) {
    if (!IsWindow(window)) return FALSE;
    auto& t = inputTable();
    std::lock_guard guard(t.lock);
    // One value for the whole process, unlike focus and active window, which are kept per input.
    t.foreground = GetAncestor(window, GA_ROOT);
    return TRUE;
}

HWND GetForegroundWindow() {
    auto& t = inputTable();
    HWND h;
    {
        std::lock_guard guard(t.lock);
        h = t.foreground;
    }
    return h && IsWindow(h) ? h : nullptr;
}

BOOL AttachThreadInput(DWORD attach, DWORD attachTo, BOOL doAttach) {
    if (attach == attachTo) return FALSE;
    auto& t = inputTable();
    std::lock_guard guard(t.lock);
    if (doAttach) {
        // Follows the chain from the target: if 5 is attached to 7, attaching 7 to 5 is refused,
        // since neither would then own the input.
        if (inputOwner(t, attachTo) == attach) return FALSE;  // no cycles
        t.attachedTo[attach] = attachTo;
        return TRUE;
    }
    auto it = t.attachedTo.find(attach);
    // Detaching must name the same target as the attachment. The thread's own entry in `inputs`
    // was never removed, so it is used again from here on.
    if (it == t.attachedTo.end() || it->second != attachTo) return FALSE;
    t.attachedTo.erase(it);
    return TRUE;
}

}  // extern "C"
