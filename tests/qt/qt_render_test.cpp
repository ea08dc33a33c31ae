// The Qt renderer draws the dialogs of the model: every control as a widget of its kind, at the
// place its template gives (dialog units through the font's base units), with its text, and the
// PNG of the dialog at the dialog's size.
#include <filesystem>
#include <map>

#include "../ui/ui_fixture.h"
#include "png_folder.h"
#include "qt/renderer.h"

// This process's share of lsan_qt.supp and tsan_qt.supp (a sanitizer reads them before main).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so\nrace:libQt6Gui.so\nrace:libglib-2.0.so\n";
}

namespace {

using ui_test::UiTest;
using winui::Kind;
using winui::ScriptedUser;

std::string pngPath(const std::string& name) {
    return qt_test::pngFolder() + "/" + name + ".png";
}

winqt::Renderer* renderer() {
    std::string error;
    winqt::Renderer* r = winqt::loadRenderer(error);
    EXPECT_NE(r, nullptr) << error;
    return r;
}

// The text a control's widget shows for the model's text.
std::string shownText(const winui::ControlView& c) {
    if (c.kind != Kind::Static) return c.text;
    std::string out;  // a static draws "&x" as an underlined x
    for (size_t i = 0; i < c.text.size(); ++i) {
        if (c.text[i] == '&' && i + 1 < c.text.size()) ++i;
        out += c.text[i];
    }
    return out;
}

// Renders `dialog` to <name>.png and checks the widgets and the image against the model.
void expectRenderedAsModelled(HWND dialog, const std::string& name) {
    static const std::map<Kind, std::string> widgetClasses = {
        {Kind::Static, "QLabel"},
        {Kind::Edit, "QLineEdit"},
        {Kind::Button, "QPushButton"},
        {Kind::CheckBox, "QCheckBox"},
        {Kind::RadioButton, "QRadioButton"},
        {Kind::GroupBox, "QGroupBox"},
        {Kind::ComboBox, "QComboBox"},
        {Kind::ListBox, "QListWidget"},
        {Kind::ListView, "QTreeWidget"},
        {Kind::Progress, "QProgressBar"},
        {Kind::UpDown, "QWidget"},
        {Kind::Tab, "QTabBar"},
    };
    winqt::Renderer* r = renderer();
    ASSERT_NE(r, nullptr);
    std::string png = pngPath(name), error;
    std::filesystem::remove(png);
    winqt::Rendering out;
    ASSERT_TRUE(r->render(dialog, png, out, error)) << error;
    SCOPED_TRACE(name + " on " + r->platformName());

    winui::DialogView view = winui::describe(dialog);
    EXPECT_EQ(out.caption, view.caption);
    EXPECT_GE(out.baseX, 4);  // a readable font: at least 4 by 8 pixels a character
    EXPECT_GE(out.baseY, 8);
    RECT size = winqt::unitsToPixels(
        {0, 0, view.rect.right - view.rect.left, view.rect.bottom - view.rect.top}, out.baseX,
        out.baseY);
    EXPECT_EQ(out.width, size.right);
    EXPECT_EQ(out.height, size.bottom);

    std::vector<std::pair<int, const winui::ControlView*>> controls;
    for (const auto& c : view.controls) controls.push_back({-1, &c});
    for (size_t p = 0; p < view.pages.size(); ++p)
        for (const auto& c : view.pages[p].controls) controls.push_back({static_cast<int>(p), &c});
    ASSERT_EQ(out.widgets.size(), controls.size());
    for (size_t i = 0; i < controls.size(); ++i) {
        const auto& [page, c] = controls[i];
        const winqt::RenderedWidget& w = out.widgets[i];
        SCOPED_TRACE("control " + std::to_string(i) + " (" + winui::kindName(c->kind) + " " +
                     std::to_string(c->id) + ")");
        EXPECT_EQ(w.page, page);
        EXPECT_EQ(w.id, c->id);
        EXPECT_EQ(w.kind, c->kind);
        std::string expectedClass = widgetClasses.at(c->kind);
        if (c->kind == Kind::Edit && (c->style & ES_MULTILINE)) expectedClass = "QPlainTextEdit";
        EXPECT_EQ(w.widgetClass, expectedClass);
        RECT at = winqt::unitsToPixels(c->rect, out.baseX, out.baseY);
        EXPECT_EQ(w.pixels.left, at.left);
        EXPECT_EQ(w.pixels.top, at.top);
        EXPECT_EQ(w.pixels.right, at.right);
        if (c->kind == Kind::ComboBox) {  // closed; the template's height is the dropped list's
            EXPECT_LE(w.pixels.bottom, at.bottom);
        } else {
            EXPECT_EQ(w.pixels.bottom, at.bottom);
        }
        EXPECT_EQ(w.visible, (c->style & WS_VISIBLE) != 0);
        if (c->kind != Kind::Progress && c->kind != Kind::UpDown && c->kind != Kind::ListView &&
            c->kind != Kind::ListBox && c->kind != Kind::Tab) {
            EXPECT_EQ(w.text, shownText(*c));
        }
        EXPECT_TRUE(w.textFits) << "'" << w.text << "' does not fit";
    }

    int width = 0, height = 0;
    bool drawn = false;
    ASSERT_TRUE(r->readPng(png, width, height, drawn, error)) << error;
    EXPECT_EQ(width, out.width);
    EXPECT_EQ(height, out.height);
    EXPECT_TRUE(drawn) << png << " is blank";
}

INT_PTR CALLBACK formProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) {
        for (const char* kind : {"LPR", "RAW", "IPP"})
            SendDlgItemMessageA(dialog, 1005, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kind));
        SendDlgItemMessageA(dialog, 1005, CB_SETCURSEL, 2, 0);
        SetDlgItemTextA(dialog, 1006, "secret");
        return TRUE;
    }
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

INT_PTR CALLBACK plainProc(HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_INITDIALOG;
}

// A modal form while a scripted user works in it, before and after typing.
TEST_F(UiTest, QtRendersAModalFormAsTheUserSeesIt) {
    ScriptedUser user;
    user.look([](const winui::DialogView& view) { expectRenderedAsModelled(view.window, "form"); })
        .type(1001, "lp1")
        .check(1004)
        .look([](const winui::DialogView& view) {
            expectRenderedAsModelled(view.window, "form-typed");
        })
        .ok();
    EXPECT_EQ(DialogBoxParamA(library, MAKEINTRESOURCEA(100), nullptr, formProc, 0), IDOK);
}

// A dialog hosting a child dialog, with a list view that has rows.
TEST_F(UiTest, QtRendersAChildDialogInsideItsHost) {
    HWND host = CreateDialogParamA(library, MAKEINTRESOURCEA(120), nullptr, plainProc, 0);
    ASSERT_NE(host, nullptr);
    HWND child = CreateDialogParamA(library, MAKEINTRESOURCEA(121), host, plainProc, 0);
    ASSERT_NE(child, nullptr);
    ShowWindow(child, SW_SHOW);
    HWND list = GetDlgItem(host, 1004);
    LVCOLUMNA column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.cx = 120;
    column.pszText = const_cast<char*>("Port");
    SendMessageA(list, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column));
    LVITEMA item{};
    item.mask = LVIF_TEXT;
    item.pszText = const_cast<char*>("IPP_1");
    SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
    expectRenderedAsModelled(host, "host-with-child");
    DestroyWindow(host);
}

// A property sheet: its tabs and buttons, the page on show and the one hidden behind it.
TEST_F(UiTest, QtRendersAPropertySheetWithItsPages) {
    PROPSHEETPAGEA pages[2]{};
    UINT templates[2] = {101, 102};
    for (int i = 0; i < 2; ++i) {
        pages[i].dwSize = sizeof pages[i];
        pages[i].hInstance = library;
        pages[i].pszTemplate = MAKEINTRESOURCEA(templates[i]);
        pages[i].pfnDlgProc = plainProc;
    }
    PROPSHEETHEADERA header{};
    header.dwSize = sizeof header;
    header.dwFlags = PSH_PROPSHEETPAGE;
    header.pszCaption = "Port settings";
    header.nPages = 2;
    header.ppsp = pages;
    ScriptedUser user;
    user.look([](const winui::DialogView& sheet) {
            expectRenderedAsModelled(sheet.window, "sheet-page1");
        })
        .page(1)
        .look([](const winui::DialogView& sheet) {
            expectRenderedAsModelled(sheet.window, "sheet-page2");
        })
        .cancel();
    PropertySheetA(&header);
}

// The suite's own wait window (CLib, template 102), as the common library shows it.
TEST(QtRender, TheWaitWindowOfTheCommonLibrary) {
    testing_support::TempHome home;
    HMODULE clib = LoadLibraryA((testing_support::binFolder() + "/CLib0409.dll").c_str());
    ASSERT_NE(clib, nullptr);
    HWND wait = CreateDialogParamA(clib, MAKEINTRESOURCEA(102), nullptr, plainProc, 0);
    ASSERT_NE(wait, nullptr);
    SendDlgItemMessageA(wait, 1000, PBM_SETPOS, 40, 0);
    expectRenderedAsModelled(wait, "clib-102-wait");
    DestroyWindow(wait);
    FreeLibrary(clib);
}

}  // namespace
