// Menus from templates and their item states, popup menus chosen from by the scripted user, and a
// program living in the notification area: an icon whose clicks show and hide its window and
// open its menu at the pointer.
#include "ui/menu.h"
#include "ui_fixture.h"

namespace {

using ui_test::UiTest;
using winui::ScriptedUser;

void pump() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

TEST_F(UiTest, MenusLoadFromTemplatesAndKeepTheirItemStates) {
    HMENU bar = LoadMenuA(library, MAKEINTRESOURCEA(300));
    ASSERT_NE(bar, nullptr) << winui::lastMenuError();
    EXPECT_EQ(GetMenuItemCount(bar), 2);
    HMENU tray = GetSubMenu(bar, 0);
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(GetMenuItemCount(tray), 6);
    EXPECT_EQ(GetMenuItemID(tray, 0), 305u);
    EXPECT_EQ(GetMenuItemID(tray, 4), 0xFFFFFFFFu);  // a submenu
    EXPECT_EQ(GetMenuState(tray, 2, MF_BYPOSITION), MF_SEPARATOR);
    EXPECT_EQ(GetMenuState(tray, 4, MF_BYPOSITION), MF_POPUP | (1u << 8));
    char text[64];
    EXPECT_EQ(GetMenuStringA(tray, 307, text, sizeof text, MF_BYCOMMAND), 12);
    EXPECT_STREQ(text, "IPP settings");  // string 3 of the library

    // By command, the search reaches into submenus, from the bar down.
    EXPECT_EQ(GetMenuState(bar, 309, MF_BYCOMMAND), MF_CHECKED);
    EXPECT_EQ(GetMenuState(bar, 311, MF_BYCOMMAND), MF_GRAYED);
    EXPECT_EQ(GetMenuState(bar, 308, MF_BYCOMMAND), MF_DEFAULT);
    EXPECT_EQ(GetMenuState(bar, 999, MF_BYCOMMAND), 0xFFFFFFFFu);

    EXPECT_EQ(EnableMenuItem(tray, 305, MF_BYCOMMAND | MF_GRAYED), static_cast<BOOL>(MF_ENABLED));
    EXPECT_EQ(EnableMenuItem(tray, 305, MF_BYCOMMAND | MF_ENABLED), static_cast<BOOL>(MF_GRAYED));
    EXPECT_EQ(EnableMenuItem(tray, 999, MF_BYCOMMAND | MF_GRAYED), -1);
    EXPECT_EQ(CheckMenuItem(bar, 309, MF_BYCOMMAND | MF_UNCHECKED), MF_CHECKED);
    EXPECT_EQ(CheckMenuItem(bar, 309, MF_BYCOMMAND | MF_CHECKED), MF_UNCHECKED);

    winui::MenuView view = winui::describeMenu(tray);
    ASSERT_EQ(view.items.size(), 6u);
    EXPECT_TRUE(view.popup);
    EXPECT_EQ(view.items[1].text, "Hide");
    EXPECT_TRUE(view.items[4].submenu);
    ASSERT_NE(view.find(309), nullptr);
    EXPECT_EQ(view.find(309)->text, "Refresh");

    // Destroying the bar destroys its submenus.
    EXPECT_TRUE(DestroyMenu(bar));
    EXPECT_EQ(GetMenuItemCount(tray), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MENU_HANDLE));
}

TEST_F(UiTest, ABrokenMenuTemplateFailsToLoadWithItsReason) {
    struct Case {
        UINT id;
        DWORD error;
        const char* reason;
    } cases[] = {
        {320, ERROR_INVALID_DATA, "line 2: unknown line \"slider\""},
        {321, ERROR_INVALID_DATA, "a popup is not closed"},
        {322, ERROR_INVALID_DATA, "string 9999 is not in the library"},
        {323, ERROR_INVALID_DATA, "an item needs a command from 1 to 65535"},
        {324, ERROR_INVALID_DATA, "line 2: an \"end\" with no popup open"},
        {325, ERROR_INVALID_DATA, "unknown flag \"bold\""},
        {399, ERROR_RESOURCE_NAME_NOT_FOUND, "menu 399 of UiTest0409.dll: no such menu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        SetLastError(0);
        EXPECT_EQ(LoadMenuA(library, MAKEINTRESOURCEA(c.id)), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
        EXPECT_NE(winui::lastMenuError().find(c.reason), std::string::npos)
            << winui::lastMenuError();
    }
}

// A program that lives in the notification area, as a status monitor does: a double click on its
// icon shows or hides the window; a right click opens the first submenu of menu 300 at the
// pointer, with Show greyed while the window is visible and Hide greyed while it is hidden.
constexpr UINT kIconMessage = 2048;

struct TrayProgram {
    HMODULE library;
    HWND window = nullptr;
    int initMenuCalls = 0;

    static LRESULT proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<TrayProgram*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        if (!self) return DefWindowProcA(window, message, wParam, lParam);
        switch (message) {
            case kIconMessage:
                if (lParam == WM_LBUTTONDBLCLK)
                    ShowWindow(window, IsWindowVisible(window) ? SW_HIDE : SW_SHOW);
                if (lParam == WM_RBUTTONDOWN) self->showMenu();
                return 0;
            case WM_INITMENUPOPUP: {
                ++self->initMenuCalls;
                auto menu = reinterpret_cast<HMENU>(wParam);
                bool visible = IsWindowVisible(window);
                EnableMenuItem(menu, 305, MF_BYCOMMAND | (visible ? MF_GRAYED : MF_ENABLED));
                EnableMenuItem(menu, 306, MF_BYCOMMAND | (visible ? MF_ENABLED : MF_GRAYED));
                return 0;
            }
            case WM_COMMAND:
                if (LOWORD(wParam) == 305) ShowWindow(window, SW_SHOW);
                if (LOWORD(wParam) == 306) ShowWindow(window, SW_HIDE);
                if (LOWORD(wParam) == 308) DestroyWindow(window);
                return 0;
            case WM_DESTROY: {
                NOTIFYICONDATAA data{sizeof data, window, 0, 0, 0, nullptr, ""};
                Shell_NotifyIconA(NIM_DELETE, &data);
                return 0;
            }
        }
        return DefWindowProcA(window, message, wParam, lParam);
    }

    void showMenu() {
        HMENU bar = LoadMenuA(library, MAKEINTRESOURCEA(300));
        SetForegroundWindow(window);
        POINT at;
        GetCursorPos(&at);
        TrackPopupMenu(GetSubMenu(bar, 0), TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
        DestroyMenu(bar);
    }

    explicit TrayProgram(HMODULE lib) : library(lib) {
        WNDCLASSA cls{};
        cls.lpfnWndProc = proc;
        cls.lpszClassName = "MenuTestTray";
        RegisterClassA(&cls);
        window = CreateWindowExA(0, "MenuTestTray", "Tray", WS_OVERLAPPED, 0, 0, 200, 100, nullptr,
                                 nullptr, nullptr, nullptr);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        ShowWindow(window, SW_SHOW);
    }
    ~TrayProgram() {
        if (IsWindow(window)) DestroyWindow(window);
        UnregisterClassA("MenuTestTray", nullptr);
    }
};

TEST_F(UiTest, ANotificationIconShowsHidesAndOpensItsMenuAtThePointer) {
    ScriptedUser user;
    TrayProgram program(library);
    ASSERT_NE(program.window, nullptr);
    HICON icon =
        static_cast<HICON>(LoadImageA(library, MAKEINTRESOURCEA(500), IMAGE_ICON, 16, 16, 0));
    ASSERT_NE(icon, nullptr);
    NOTIFYICONDATAA data{
        sizeof data, program.window,  0, NIF_MESSAGE | NIF_ICON | NIF_TIP, kIconMessage,
        icon,        "Status monitor"};
    ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
    EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data));  // only once per window and identifier

    auto icons = winui::notifyIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].id, 0u);
    EXPECT_EQ(icons[0].callbackMessage, kIconMessage);
    EXPECT_EQ(icons[0].icon.id, 500u);
    EXPECT_EQ(icons[0].icon.cx, 16);
    EXPECT_EQ(icons[0].icon.name, "printer with a clock");
    EXPECT_EQ(icons[0].tip, "Status monitor");

    // Double clicks toggle the window.
    ASSERT_TRUE(winui::clickNotifyIcon(program.window, 0, WM_LBUTTONDBLCLK));
    pump();
    EXPECT_FALSE(IsWindowVisible(program.window));
    ASSERT_TRUE(winui::clickNotifyIcon(program.window, 0, WM_LBUTTONDBLCLK));
    pump();
    EXPECT_TRUE(IsWindowVisible(program.window));

    // Right clicks: Hide while visible; a greyed Hide does nothing; Show while hidden.
    SetCursorPos(640, 480);
    user.pick(306).pick(306).pick(305);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(winui::clickNotifyIcon(program.window, 0, WM_RBUTTONDOWN));
        pump();
    }
    EXPECT_TRUE(IsWindowVisible(program.window));
    EXPECT_EQ(program.initMenuCalls, 3);
    auto menus = user.menus();
    ASSERT_EQ(menus.size(), 3u);
    EXPECT_EQ(menus[0].at.x, 640);
    EXPECT_EQ(menus[0].at.y, 480);
    EXPECT_EQ(menus[0].owner, program.window);
    EXPECT_FALSE(menus[0].find(305)->enabled());
    EXPECT_TRUE(menus[0].find(306)->enabled());
    EXPECT_FALSE(menus[1].find(306)->enabled());
    EXPECT_TRUE(menus[1].find(305)->enabled());
    ASSERT_EQ(user.problems().size(), 1u);
    EXPECT_NE(user.problems()[0].find("greyed"), std::string::npos) << user.problems()[0];

    // Exit from the menu: the window goes and takes its icon with it.
    user.pick(308);
    ASSERT_TRUE(winui::clickNotifyIcon(program.window, 0, WM_RBUTTONDOWN));
    pump();
    EXPECT_FALSE(IsWindow(program.window));
    EXPECT_TRUE(winui::notifyIcons().empty());
    EXPECT_TRUE(user.finished());
    EXPECT_TRUE(DestroyIcon(icon));
}

TEST_F(UiTest, PopupMenusAndIconsRefuseWhatTheyCannotDo) {
    ScriptedUser user;
    TrayProgram program(library);
    HMENU bar = LoadMenuA(library, MAKEINTRESOURCEA(300));
    HMENU popup = GetSubMenu(bar, 0);

    // The choice comes back with TPM_RETURNCMD and nothing is posted.
    user.pick(307).dismissMenu();
    EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD | TPM_NONOTIFY, 1, 2, 0, program.window, nullptr),
              307);
    EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 1, 2, 0, program.window, nullptr), 0);
    EXPECT_EQ(program.initMenuCalls, 1);  // TPM_NONOTIFY sends no WM_INITMENUPOPUP
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, program.window, WM_COMMAND, WM_COMMAND, PM_NOREMOVE));
    // A menu nobody scripted closes with no choice and is reported.
    EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 1, 2, 0, program.window, nullptr), 0);
    ASSERT_EQ(user.problems().size(), 1u);
    EXPECT_NE(user.problems()[0].find("nothing scripted"), std::string::npos);

    EXPECT_FALSE(TrackPopupMenu(bar, 0, 0, 0, 0, program.window, nullptr));  // a bar is not a popup
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MENU_HANDLE));
    EXPECT_FALSE(TrackPopupMenu(popup, 0, 0, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

    EXPECT_TRUE(SetMenu(program.window, bar));
    EXPECT_EQ(GetMenu(program.window), bar);
    DestroyMenu(bar);
    EXPECT_FALSE(TrackPopupMenu(popup, 0, 0, 0, 0, program.window, nullptr));  // went with the bar

    EXPECT_EQ(LoadImageA(library, MAKEINTRESOURCEA(501), IMAGE_ICON, 16, 16, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    HICON big = LoadIconA(library, MAKEINTRESOURCEA(500));
    winui::IconView view;
    ASSERT_TRUE(winui::describeIcon(big, view));
    EXPECT_EQ(view.cx, 32);

    NOTIFYICONDATAA data{sizeof data, program.window, 7, NIF_TIP, 0, nullptr, "x"};
    EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &data));  // not added
    EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, &data));
    ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
    EXPECT_FALSE(winui::clickNotifyIcon(program.window, 7, WM_RBUTTONDOWN));  // no callback message
    EXPECT_FALSE(winui::clickNotifyIcon(program.window, 8, WM_RBUTTONDOWN));  // no such icon
    DestroyIcon(big);
    data.uFlags = NIF_ICON;
    data.hIcon = big;
    EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &data));  // a destroyed icon
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ICON_HANDLE));

    // A window that goes without deleting its icon leaves it behind, and it answers no clicks.
    DestroyWindow(program.window);
    ASSERT_EQ(winui::notifyIcons().size(), 1u);
    EXPECT_FALSE(winui::clickNotifyIcon(program.window, 7, WM_LBUTTONDBLCLK));
    EXPECT_TRUE(Shell_NotifyIconA(NIM_DELETE, &data));
    EXPECT_TRUE(user.finished());
}

}  // namespace
