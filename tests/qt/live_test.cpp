// Live windows: with a person seated at the process, the dialogs of the model show as windows
// that follow the model, and what the person types, clicks and chooses in them (delivered as Qt
// input events) reaches the dialog procedure as a user's actions would.
#include <algorithm>

#include "../ui/ui_fixture.h"
#include "qt/renderer.h"
#include "ui/commctrl.h"

namespace {

using ui_test::UiTest;
using Input = winqt::Renderer::Input;

winqt::Renderer* renderer = nullptr;

struct Seen {
    std::vector<WPARAM> commands;
    std::string nameAtEnd;
    bool modal = false;
};
Seen* seen = nullptr;

// Template 100's procedure: records commands; OK and Cancel end it with the name typed in 1001.
INT_PTR CALLBACK formProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) return TRUE;
    if (message != WM_COMMAND) return FALSE;
    seen->commands.push_back(wParam);
    if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        char text[64] = "";
        GetDlgItemTextA(dialog, 1001, text, sizeof text);
        seen->nameAtEnd = text;
        if (seen->modal)
            EndDialog(dialog, LOWORD(wParam));
        else
            DestroyWindow(dialog);
    }
    return TRUE;
}

const winqt::RenderedWidget* widget(const winqt::Rendering& r, int id) {
    auto it = std::find_if(r.widgets.begin(), r.widgets.end(),
                           [id](const winqt::RenderedWidget& w) { return w.id == id; });
    return it == r.widgets.end() ? nullptr : &*it;
}

class LiveTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        std::string error;
        renderer = winqt::loadRenderer(error);
        ASSERT_NE(renderer, nullptr) << error;
        ASSERT_TRUE(renderer->seatUser(true, error)) << error;
        seen = &record;
    }
    void TearDown() override {
        if (renderer) renderer->unseatUser();
        seen = nullptr;
        UiTest::TearDown();
    }
    Seen record;
};

TEST_F(LiveTest, TheWindowFollowsTheModelAndThePersonsInputReachesTheDialog) {
    HWND dialog = CreateDialogParamA(library, MAKEINTRESOURCEA(100), nullptr, formProc, 0);
    ASSERT_NE(dialog, nullptr) << winui::lastDialogError();
    renderer->settle();
    winqt::Rendering shown;
    ASSERT_TRUE(renderer->readLive(dialog, shown));
    EXPECT_EQ(shown.caption, "Port settings");

    // What the program does to the dialog shows in the window.
    SetDlgItemTextA(dialog, 1001, "lp0");
    CheckDlgButton(dialog, 1004, BST_CHECKED);
    SendDlgItemMessageA(dialog, 1005, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Streamed"));
    SendDlgItemMessageA(dialog, 1005, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Spooled"));
    EnableWindow(GetDlgItem(dialog, 1002), FALSE);
    renderer->settle();
    ASSERT_TRUE(renderer->readLive(dialog, shown));
    ASSERT_NE(widget(shown, 1001), nullptr);
    EXPECT_EQ(widget(shown, 1001)->text, "lp0");
    EXPECT_EQ(widget(shown, 1004)->check, BST_CHECKED);
    EXPECT_FALSE(widget(shown, 1002)->enabled);
    EXPECT_EQ(widget(shown, 1005)->selection, -1);

    // What the person does reaches the dialog: keys, clicks, a choice; a disabled field takes
    // nothing.
    std::string error;
    ASSERT_TRUE(renderer->input(dialog, 1001, Input::Type, "printer7", error)) << error;
    ASSERT_TRUE(renderer->input(dialog, 1004, Input::Click, "", error)) << error;
    ASSERT_TRUE(renderer->input(dialog, 1005, Input::Choose, "Spooled", error)) << error;
    ASSERT_TRUE(renderer->input(dialog, 1002, Input::Type, "99", error)) << error;
    char text[64];
    GetDlgItemTextA(dialog, 1001, text, sizeof text);
    EXPECT_STREQ(text, "printer7");
    EXPECT_EQ(IsDlgButtonChecked(dialog, 1004), static_cast<UINT>(BST_UNCHECKED));
    EXPECT_EQ(SendDlgItemMessageA(dialog, 1005, CB_GETCURSEL, 0, 0), 1);
    GetDlgItemTextA(dialog, 1002, text, sizeof text);
    EXPECT_STRNE(text, "99");
    auto changes = std::count(record.commands.begin(), record.commands.end(),
                              static_cast<WPARAM>(MAKELONG(1001, EN_CHANGE)));
    EXPECT_GE(changes, 1);  // a change per key, as a person typing makes them

    // The up arrow beside the number field moves its value.
    EnableWindow(GetDlgItem(dialog, 1002), TRUE);
    renderer->settle();
    auto upDown = [dialog] {
        for (const auto& c : winui::describe(dialog).controls)
            if (c.id == 1003) return c.position;
        return -1;
    };
    int before = upDown();
    ASSERT_TRUE(renderer->input(dialog, 1003, Input::Click, "up", error)) << error;
    EXPECT_NE(upDown(), before);

    // The window follows what the person did, through the model.
    renderer->settle();
    ASSERT_TRUE(renderer->readLive(dialog, shown));
    EXPECT_EQ(widget(shown, 1004)->check, BST_UNCHECKED);
    EXPECT_EQ(widget(shown, 1005)->text, "Spooled");

    // Closing the window is the dialog's Cancel; the window goes with the dialog.
    ASSERT_TRUE(renderer->input(dialog, 0, Input::Close, "", error)) << error;
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(record.nameAtEnd, "printer7");
    EXPECT_EQ(record.commands.back(), static_cast<WPARAM>(IDCANCEL));
    renderer->settle();
    EXPECT_FALSE(renderer->readLive(dialog, shown));
}

// A modal dialog: the person acts while its loop runs, and the click on OK ends it.
INT_PTR CALLBACK personProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        PostMessageA(dialog, WM_APP, 0, 0);
        return TRUE;
    }
    if (message == WM_APP) {
        std::string error;
        EXPECT_TRUE(renderer->input(dialog, 1001, Input::Type, "queue 2", error)) << error;
        EXPECT_TRUE(renderer->input(dialog, IDOK, Input::Click, "", error)) << error;
        return TRUE;
    }
    return formProc(dialog, message, wParam, lParam);
}

TEST_F(LiveTest, AModalDialogEndsWithThePersonsClickAndMenusTakeTheirChoice) {
    record.modal = true;
    EXPECT_EQ(DialogBoxParamA(library, MAKEINTRESOURCEA(100), nullptr, personProc, 0), IDOK);
    EXPECT_EQ(record.nameAtEnd, "queue 2");

    HWND owner = CreateDialogParamA(library, MAKEINTRESOURCEA(100), nullptr, formProc, 0);
    HMENU bar = LoadMenuA(library, MAKEINTRESOURCEA(300));
    HMENU popup = GetSubMenu(bar, 0);
    std::string error;
    ASSERT_TRUE(renderer->input(nullptr, 306, Input::MenuCommand, "", error));
    EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 20, 20, 0, owner, nullptr), 306);
    EnableMenuItem(popup, 305, MF_BYCOMMAND | MF_GRAYED);
    ASSERT_TRUE(renderer->input(nullptr, 305, Input::MenuCommand, "", error));
    EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 20, 20, 0, owner, nullptr), 0);
    DestroyMenu(bar);
    record.modal = false;
    DestroyWindow(owner);
    renderer->settle();
}

// A property sheet: the person clicks the second tab, ticks its box and presses OK.
std::vector<std::string>* sheetLog = nullptr;

INT_PTR CALLBACK pageProc(HWND page, UINT message, WPARAM, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        if (GetDlgItem(page, 1010)) PostMessageA(page, WM_APP, 0, 0);  // the first page
        return TRUE;
    }
    if (message == WM_APP) {
        HWND sheet = GetParent(page);
        std::string error;
        EXPECT_TRUE(renderer->input(sheet, ID_PSTAB, Input::Choose, "IPP settings", error))
            << error;
        EXPECT_TRUE(renderer->input(sheet, 1020, Input::Click, "", error)) << error;
        EXPECT_TRUE(renderer->input(sheet, IDOK, Input::Click, "", error)) << error;
        return TRUE;
    }
    if (message == WM_NOTIFY) {
        auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->code == PSN_SETACTIVE)
            sheetLog->push_back("setactive " + std::to_string(GetDlgItem(page, 1010) ? 1 : 2));
        if (header->code == PSN_APPLY && GetDlgItem(page, 1020))
            sheetLog->push_back(IsDlgButtonChecked(page, 1020) ? "apply ticked" : "apply unticked");
        SetWindowLongPtrA(page, DWLP_MSGRESULT, 0);
        return TRUE;
    }
    return FALSE;
}

TEST_F(LiveTest, APropertySheetTakesTheTabTheBoxAndOkFromThePerson) {
    std::vector<std::string> log;
    sheetLog = &log;
    PROPSHEETPAGEA pages[2]{};
    UINT templates[2] = {101, 102};
    for (int i = 0; i < 2; ++i) {
        pages[i].dwSize = sizeof pages[i];
        pages[i].hInstance = library;
        pages[i].pszTemplate = MAKEINTRESOURCEA(templates[i]);
        pages[i].pfnDlgProc = pageProc;
    }
    PROPSHEETHEADERA header{};
    header.dwSize = sizeof header;
    header.dwFlags = PSH_PROPSHEETPAGE;
    header.hInstance = library;
    header.pszCaption = "Port settings";
    header.nPages = 2;
    header.ppsp = pages;
    EXPECT_GT(PropertySheetA(&header), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"setactive 1", "setactive 2", "apply ticked"}));
    sheetLog = nullptr;
}

}  // namespace
