// The credentials dialog on the dialog framework of the common library.
#include "httpcli/credentials_dialog.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "httpcli/httpcli.h"
#include "portkit/dialog_frame.h"
#include "portkit/utility.h"
#include "ui/model.h"
#include "win/windows.h"

namespace {

// What the dialog starts with, and what the user typed.
struct TypedCredentials {
    std::string user;
    std::string password;
    bool keep = false;  // the user asked to keep them
    ~TypedCredentials();  // the password does not stay behind in freed memory
};

// The "Http" language library (this library's own module when there is none).
HMODULE textLibrary() {
    static HMODULE library = nullptr;
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        library = LoadResourceLibrary("Http");
        if (!library) library = winplat::moduleForAddress(reinterpret_cast<void*>(&textLibrary));
    });
    return library;
}

constexpr const char* kErrorCaption = "HTTP Error";
// User names and passwords fit the request's credential fields.
constexpr int kFieldMax = 256;

void wipe(std::string& text) {
    std::memset(text.data(), 0, text.size());
    text.clear();
}

class CredentialsDialog : public CCmDlg {
public:
    CredentialsDialog(TypedCredentials& typed, bool offerKeep)
        : typed_(typed), offerKeep_(offerKeep) {}

    BOOL OnInitDialog(WPARAM, LPARAM) override {
        SendDlgItemMessageA(m_hWnd, IDC_HTTP_USER_NAME, EM_LIMITTEXT, kFieldMax - 1, 0);
        SendDlgItemMessageA(m_hWnd, IDC_HTTP_PASSWORD, EM_LIMITTEXT, kFieldMax - 1, 0);
        SetDlgItemTextA(m_hWnd, IDC_HTTP_USER_NAME, typed_.user.c_str());
        SetDlgItemTextA(m_hWnd, IDC_HTTP_PASSWORD, typed_.password.c_str());
        CheckDlgButton(m_hWnd, IDC_HTTP_KEEP, offerKeep_ ? BST_CHECKED : BST_UNCHECKED);
        EnableWindow(GetDlgItem(m_hWnd, IDC_HTTP_KEEP), offerKeep_);
        SetForegroundWindow(m_hWnd);
        return TRUE;
    }

    void OnCmdOK() override {
        std::string user = itemText(IDC_HTTP_USER_NAME);
        std::string password = itemText(IDC_HTTP_PASSWORD);
        bool complete = !user.empty() && !password.empty();
        if (user.empty())
            complain(IDS_HTTP_TYPE_USER_NAME, IDC_HTTP_USER_NAME);
        else if (password.empty())
            complain(IDS_HTTP_TYPE_PASSWORD, IDC_HTTP_PASSWORD);
        if (complete) {
            wipe(typed_.user);
            wipe(typed_.password);
            typed_.user = user;
            typed_.password = password;
            typed_.keep = offerKeep_ && IsDlgButtonChecked(m_hWnd, IDC_HTTP_KEEP) == BST_CHECKED;
            EndDialog(m_hWnd, IDOK);
        }
        wipe(user);
        wipe(password);
    }

private:
    std::string itemText(int id) const {
        char text[kFieldMax] = {};
        GetDlgItemTextA(m_hWnd, id, text, sizeof text);
        std::string out = text;
        std::memset(text, 0, sizeof text);
        return out;
    }

    // The message names the field left empty, which then gets the focus.
    void complain(UINT textId, int field) {
        char text[256] = {};
        LoadStringA(textLibrary(), textId, text, sizeof text);
        ::MessageBoxA(m_hWnd, text, kErrorCaption, MB_OK | MB_ICONEXCLAMATION);
        SetFocus(GetDlgItem(m_hWnd, field));
    }

    TypedCredentials& typed_;
    bool offerKeep_;
};

TypedCredentials::~TypedCredentials() {
    wipe(password);
}

// Shows the dialog filled with `typed`; the keep box is offered (and ticked) only when
// `offerKeep`. True after OK with both fields filled in, `typed` then holding what was typed.
bool askForCredentials(bool forProxy, bool offerKeep, TypedCredentials& typed) {
    // A wait-progress window this thread shows would cover the dialog; stopping it waits until
    // its window is gone.
    StopWaitProgressThreadID(GetCurrentThreadId());
    CredentialsDialog dialog(typed, offerKeep);
    UINT id = forProxy ? IDD_HTTP_PROXY_CREDENTIALS : IDD_HTTP_SERVER_CREDENTIALS;
    int result = dialog.DoModal(textLibrary(), GetForegroundWindow(), MAKEINTRESOURCEA(id));
    if (result == -1)
        winplat::logLine("httpcli", "the credentials dialog " + std::to_string(id) +
                                        " could not be shown: " + winui::lastDialogError());
    return result == IDOK;
}

int prompt(int forProxy, int offerKeep, char* user, char* password, unsigned size, int* keep) {
    if (!winui::currentUser()) return 0;  // nobody sits at the process to answer it
    TypedCredentials typed;
    typed.user = user;
    typed.password = password;
    if (!askForCredentials(forProxy != 0, offerKeep != 0, typed)) return 0;
    std::snprintf(user, size, "%s", typed.user.c_str());
    std::snprintf(password, size, "%s", typed.password.c_str());
    if (keep) *keep = typed.keep ? 1 : 0;
    return 1;
}

}  // namespace

void HttpUseCredentialsDialog() {
    HttpSetCredentialPrompt(prompt);
}
