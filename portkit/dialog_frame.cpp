// CCmDlg: dialogs and property pages bound to objects, with virtual handlers.
#include "portkit/dialog_frame.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "win/codepage.h"
#include "win/windows.h"

namespace {

// Routes window messages to the handlers of a C++ object. The object's address arrives with
// WM_INITDIALOG, directly from DoModal or inside a property page structure, and is kept in the
// window's user data; later messages look it up there and go through OnDlgProc to a handler. The
// handle is stored before the first handler runs, so handlers can use m_hWnd.
constexpr size_t kMessageLimit = 256;  // format and text, at most 255 characters each

CCmDlg* objectOf(HWND window) {
    return reinterpret_cast<CCmDlg*>(GetWindowLongPtrA(window, GWLP_USERDATA));
}

}  // namespace

CCmDlg::CCmDlg() : m_hWnd(nullptr), m_hInstance(nullptr) {}
// A copy takes the window handle too, but the window's user data still points at the original,
// which goes on receiving the messages.
CCmDlg::CCmDlg(const CCmDlg& other) = default;
CCmDlg& CCmDlg::operator=(const CCmDlg& other) = default;
CCmDlg::~CCmDlg() = default;

INT_PTR CCmDlg::TrueDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<CCmDlg*>(lParam);
        SetWindowLongPtrA(window, GWLP_USERDATA, lParam);
        self->m_hWnd = window;
        if (!self->m_hInstance)
            self->m_hInstance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(window, GWLP_HINSTANCE));
    }
    // Messages such as WM_SETFONT come before WM_INITDIALOG, when no object is stored yet; FALSE
    // leaves them to the dialog manager.
    CCmDlg* self = objectOf(window);
    return self ? self->OnDlgProc(window, message, wParam, lParam) : FALSE;
}

INT_PTR CCmDlg::TruePropPageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        // For a page, lParam is the page structure, and its own lParam must carry the object.
        auto* page = reinterpret_cast<PROPSHEETPAGEA*>(lParam);
        auto* self = reinterpret_cast<CCmDlg*>(page->lParam);
        SetWindowLongPtrA(window, GWLP_USERDATA, page->lParam);
        self->m_hWnd = window;
        self->m_hInstance = page->hInstance;
    }
    CCmDlg* self = objectOf(window);
    return self ? self->OnDlgProc(window, message, wParam, lParam) : FALSE;
}

BOOL CCmDlg::OnDlgProc(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            return OnInitDialog(wParam, lParam);
        case WM_COMMAND:
            return OnCommand(wParam, lParam);
        case WM_NOTIFY:
            return OnNotify(wParam, lParam);
        case WM_DRAWITEM:
            OnDrawItem(wParam, lParam);
            return TRUE;
        case WM_DESTROY:
            OnDestroy();
            return TRUE;
        case WM_NCDESTROY:
            OnNcDestroy();
            return TRUE;
        default:
            // Unlisted messages below WM_USER get default handling; from there up OnCmdUser
            // decides, and its default claims them.
            return message >= WM_USER ? OnCmdUser(message, wParam, lParam) : FALSE;
    }
}

// Loads a printf format from the string table and fills it with the extra arguments, which must
// match its placeholders. Longer text is cut; a stringId of 0 skips the table and shows the
// initial text.
int CCmDlg::MessageBoxA(HWND owner, HWND focus, UINT stringId, UINT type, ...) {
    char text[kMessageLimit] = "EROOR";
    if (stringId != 0) {
        char format[kMessageLimit] = "";
        LoadStringA(m_hInstance, stringId, format, sizeof format);
        va_list args;
        va_start(args, type);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    int answer = ::MessageBoxA(owner, text, CmGetWindowCaption(), type);
    if (focus) SetFocus(focus);
    return answer;
}

BOOL CCmDlg::OnInitDialog(WPARAM, LPARAM) {
    return TRUE;
}

BOOL CCmDlg::OnCommand(WPARAM wParam, LPARAM) {
    switch (LOWORD(wParam)) {
        case IDOK:
            OnCmdOK();
            return FALSE;
        case IDCANCEL:
            OnCmdCancel();
            return FALSE;
        default:
            return TRUE;
    }
}

BOOL CCmDlg::OnNotify(WPARAM, LPARAM lParam) {
    auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (!header) return FALSE;
    switch (header->code) {
        case PSN_KILLACTIVE:
            // The sheet reads the answer from DWLP_MSGRESULT, where TRUE keeps the page active.
            // The handler's TRUE means the page may be left, hence the inversion.
            SetWindowLongPtrA(m_hWnd, DWLP_MSGRESULT, OnPsnKillActivate() ? FALSE : TRUE);
            return TRUE;
        case PSN_APPLY:
            SetWindowLongPtrA(m_hWnd, DWLP_MSGRESULT, OnPsnApply());
            return TRUE;
        case PSN_QUERYCANCEL:
            // Not inverted: TRUE blocks the cancel, so the default FALSE lets it through.
            SetWindowLongPtrA(m_hWnd, DWLP_MSGRESULT, OnPsnQueryCancel());
            return TRUE;
        case PSN_RESET:
            OnPsnReset();
            return FALSE;
        case PSN_HELP:
            OnPsnHelp();
            return TRUE;
        default:
            return FALSE;
    }
}

BOOL CCmDlg::OnCmdUser(UINT, WPARAM, LPARAM) {
    return TRUE;
}
void CCmDlg::OnDestroy() {}
void CCmDlg::OnNcDestroy() {}
void CCmDlg::OnCmdOK() {
    EndDialog(m_hWnd, IDOK);
}
void CCmDlg::OnCmdCancel() {
    EndDialog(m_hWnd, 0);  // not IDCANCEL: callers compare with IDOK
}
void CCmDlg::OnDrawItem(WPARAM, LPARAM) {}
BOOL CCmDlg::OnPsnKillActivate() {
    return TRUE;
}
BOOL CCmDlg::OnPsnApply() {
    return PSNRET_NOERROR;
}
BOOL CCmDlg::OnPsnQueryCancel() {
    return FALSE;
}
BOOL CCmDlg::OnPsnReset() {
    return FALSE;
}

// There is no help viewer: the page says so, in the words the dialogs were written with.
void CCmDlg::OnPsnHelp() {
    // Converted by way of UTF-16 because the box would read the raw UTF-8 bytes in the ANSI code
    // page.
    std::string text = winplat::fromWide(winplat::toWide("只今、工事中…", CP_UTF8));
    ::MessageBoxA(GetParent(m_hWnd), text.c_str(), CmGetWindowCaption(), MB_OK);
}

// Blocks until EndDialog and returns its value: IDOK, or 0 after a cancel. The object must stay
// alive that long, since the window holds its address.
int CCmDlg::DoModal(HINSTANCE instance, HWND parent, LPCSTR templateName) {
    m_hInstance = instance;
    return static_cast<int>(
        DialogBoxParamA(instance, templateName, parent, TrueDlgProc, reinterpret_cast<LPARAM>(this)));
}
