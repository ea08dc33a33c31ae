// Modal dialogs driven by a scripted user, templates that must not open, and message boxes.
#include <string>

#include "ui_fixture.h"

namespace {

using ui_test::UiTest;
using winui::ScriptedUser;

// What the form dialog read from its controls when it ended.
struct Form {
    std::string server, port, password, kind;
    UINT banner = 0;
    int spin = 0;
};

// The form is handed in as the last argument of DialogBoxParamA, arrives as `lParam` of
// WM_INITDIALOG and is kept in DWLP_USER for the closing command.
INT_PTR formProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG has stored it, and used only once OK or Cancel arrives.
    auto* form = reinterpret_cast<Form*>(GetWindowLongPtrA(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG:
            SetWindowLongPtrA(dialog, DWLP_USER, lParam);
            for (const char* kind : {"LPR", "RAW", "IPP"})
                SendDlgItemMessageA(dialog, 1005, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kind));
            // Preselects the first entry, so a test that wants another has to choose it.
            SendDlgItemMessageA(dialog, 1005, CB_SETCURSEL, 0, 0);
            // The range goes in before the position, which is clamped to it; 10 then shows up in
            // the buddy field 1002.
            SendDlgItemMessageA(dialog, 1003, UDM_SETRANGE32, 10, 60);
            SendDlgItemMessageA(dialog, 1003, UDM_SETPOS32, 0, 10);
            return TRUE;
        case WM_COMMAND: {
            int id = LOWORD(wParam);
            // Notifications from other controls come as WM_COMMAND too and must not close the
            // dialog.
            if (id != IDOK && id != IDCANCEL) return FALSE;
            char text[256];
            // The controls are read on Cancel as well as on OK, so a cancelled dialog can be
            // checked for its contents too.
            GetDlgItemTextA(dialog, 1001, text, sizeof text);
            form->server = text;
            GetDlgItemTextA(dialog, 1002, text, sizeof text);
            form->port = text;
            GetDlgItemTextA(dialog, 1006, text, sizeof text);
            form->password = text;
            GetDlgItemTextA(dialog, 1005, text, sizeof text);
            form->kind = text;
            form->banner = IsDlgButtonChecked(dialog, 1004);
            form->spin = static_cast<int>(SendDlgItemMessageA(dialog, 1003, UDM_GETPOS32, 0, 0));
            // The button's identifier becomes the result of DialogBoxParamA.
            EndDialog(dialog, id);
            return TRUE;
        }
        default:
            return FALSE;
    }
}

TEST_F(UiTest, ModalDialogReturnsTheButtonAndWhatWasTyped) {
    ScriptedUser user;
    // The whole script is laid down first, because DialogBoxParamA returns only when the dialog
    // has ended.
    user.look([](const winui::DialogView& view) {
            EXPECT_EQ(view.caption, "Port settings");
            // Stops the look here on a wrong count, before the indexes below could run past the
            // end.
            ASSERT_EQ(view.controls.size(), 9u);
            EXPECT_EQ(view.controls[0].text, "Server name:");  // string 1 of the library
            EXPECT_EQ(view.controls[1].kind, winui::Kind::Edit);
            EXPECT_EQ(view.controls[1].rect.left, 70);  // dialog units, as the template says
            EXPECT_EQ(view.controls[2].text, "10");     // the up-down's buddy
            EXPECT_TRUE(view.controls[6].style & ES_PASSWORD);
            EXPECT_TRUE(view.controls[7].defaultButton);
            EXPECT_TRUE(view.controls[1].focused);  // the first tab stop
        })
        .type(1001, "printer.example")  // cut at the limit of 8
        .type(1002, "4x2")              // a number field takes digits only
        .spin(1003, 1)
        .check(1004)
        .choose(1005, "IPP")
        .type(1006, "secret")
        .ok();
    Form form;
    EXPECT_EQ(DialogBoxParamA(library, MAKEINTRESOURCEA(100), nullptr, formProc,
                              reinterpret_cast<LPARAM>(&form)),
              IDOK);
    EXPECT_EQ(form.server, "printer.");
    EXPECT_EQ(form.port, "43");  // 42 typed, one step up
    // The up-down and its buddy agree: 42, within 10 to 60, went up by 1.
    EXPECT_EQ(form.spin, 43);
    EXPECT_EQ(form.banner, static_cast<UINT>(BST_CHECKED));
    EXPECT_EQ(form.kind, "IPP");
    EXPECT_EQ(form.password, "secret");
    EXPECT_TRUE(user.finished());
    // front() is evaluated only when the check fails, and then the list has an entry.
    EXPECT_TRUE(user.problems().empty()) << user.problems().front();
}

TEST_F(UiTest, KeysReachTheDefaultButtonAndCancel) {
    struct Case {
        WPARAM key;
        INT_PTR result;
    } cases[] = {{VK_RETURN, IDOK}, {VK_ESCAPE, IDCANCEL}};
    for (auto& c : cases) {
        ScriptedUser user;
        // Tab moves the focus off the edit field first, so the key has to work from another
        // control.
        user.type(1001, "host").press(VK_TAB).press(c.key);
        Form form;
        EXPECT_EQ(DialogBoxParamA(library, MAKEINTRESOURCEA(100), nullptr, formProc,
                                  reinterpret_cast<LPARAM>(&form)),
                  c.result);
        // Holds for Escape as well, since formProc fills the form on either button.
        EXPECT_EQ(form.server, "host");
        EXPECT_TRUE(user.problems().empty());
    }
}

TEST_F(UiTest, AStepTheDialogCannotTakeIsReported) {
    ScriptedUser user;
    // Control 4711 does not exist and 1004 is a check box, which takes no text; the script still
    // goes on to OK, so two problems are recorded in step order.
    user.click(4711).type(1004, "text").ok();
    Form form;
    EXPECT_EQ(DialogBoxParamA(library, MAKEINTRESOURCEA(100), nullptr, formProc,
                              reinterpret_cast<LPARAM>(&form)),
              IDOK);
    ASSERT_EQ(user.problems().size(), 2u);
    EXPECT_NE(user.problems()[0].find("no such control"), std::string::npos);
    EXPECT_NE(user.problems()[1].find("did not take it"), std::string::npos);
}

TEST_F(UiTest, BadTemplatesFailToOpenWithTheirReason) {
    struct Case {
        UINT id;
        const char* reason;
        DWORD error;
    } cases[] = {
        {110, "line 3: unknown control kind \"slider\"", ERROR_INVALID_DATA},
        {111, "line 3: control 1000 lies outside the dialog", ERROR_INVALID_DATA},
        {112, "line 3: string 9999 is not in the library", ERROR_INVALID_DATA},
        {999, "no such template", ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    ScriptedUser user;
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Clears the code, so that the one checked below comes from this call.
        SetLastError(0);
        // -1 marks a modal dialog that did not open, so formProc needs no form and gets 0.
        EXPECT_EQ(DialogBoxParamA(library, MAKEINTRESOURCEA(c.id), nullptr, formProc, 0), -1);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_NE(winui::lastDialogError().find(c.reason), std::string::npos)
            << winui::lastDialogError();
        EXPECT_NE(winui::lastDialogError().find("UiTest0409.dll"), std::string::npos);
        // The modeless call refuses the same template, with a null window instead of -1.
        EXPECT_EQ(CreateDialogParamA(library, MAKEINTRESOURCEA(c.id), nullptr, formProc, 0), nullptr);
    }
    struct Text {
        const char* text;
        const char* reason;
    } texts[] = {
        {"", "the template is empty"},
        {"edit 1 0 0 1 1", "line 1: the first line must be the dialog"},
        {"dialog 0 0 50 50\ndialog 0 0 5 5", "line 2: a second dialog line"},
        {"dialog 0 0 50 x", "line 1: expected four numbers"},
        {"dialog 0 0 50 50 \"open", "line 1: unterminated text"},
        {"dialog 0 0 50 50\nedit 1 0 0 5 5 wobbly", "line 2: unknown flag \"wobbly\""},
        {"dialog 0 0 50 50\nedit 1 0 0 5 5\nedit 1 0 6 5 5", "identifier 1 is used twice"},
    };
    for (auto& t : texts) {
        winui::DialogTemplate parsed;
        std::string error;
        EXPECT_FALSE(winui::parseDialogTemplate(t.text, library, parsed, error)) << t.text;
        EXPECT_NE(error.find(t.reason), std::string::npos) << error;
    }
}

TEST_F(UiTest, MessageBoxesAreDialogsTheUserAnswers) {
    {
        // The inner block ends this user's life before the last box, which must find nobody there.
        ScriptedUser user;
        user.answer(IDNO);
        EXPECT_EQ(MessageBoxA(nullptr, "Delete the port?", "Portwise", MB_YESNO | MB_ICONQUESTION),
                  IDNO);
        ASSERT_EQ(user.messageBoxes().size(), 1u);
        EXPECT_EQ(user.messageBoxes()[0].text, "Delete the port?");
        EXPECT_EQ(user.messageBoxes()[0].caption, "Portwise");
        EXPECT_EQ(user.messageBoxes()[0].type, MB_YESNO | MB_ICONQUESTION);

        // Nothing scripted: after the user's patience the box gets its default button.
        user.setPatience(std::chrono::milliseconds(100));
        // The second button of Yes/No is No, hence IDNO.
        EXPECT_EQ(MessageBoxA(nullptr, "Try again?", "Portwise", MB_YESNO | MB_DEFBUTTON2), IDNO);
        // Only the unanswered box counts as a problem; the first was answered by the script.
        ASSERT_EQ(user.problems().size(), 1u);
        EXPECT_NE(user.problems()[0].find("\"Try again?\" was left waiting"), std::string::npos);
    }
    // Nobody at the process: the prompt service answers at once.
    EXPECT_EQ(MessageBoxA(nullptr, "Retry?", "Portwise", MB_RETRYCANCEL | MB_DEFBUTTON2), IDCANCEL);
}

}  // namespace
