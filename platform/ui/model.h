// The model behind the dialog manager, for renderers and users: the dialog template form, what
// every open dialog and control holds, observers of changes, and the user at the process.
//
// Template form (one text per template in a resource library; dialog units; "#" starts a comment):
//   dialog X Y CX CY [caption] [flags]        first line
//   KIND ID X Y CX CY [text] [flags]          one line per control, in tab order
// A dialog shows when it opens unless it is "hidden" (its code shows it).
// KIND: static, edit, button, default (the default push button), checkbox, radio, group, combo,
// listbox, listview, progress, updown. ID: a number, -1, or ok/cancel/help. Text and caption:
// "quoted" (\" and \\ inside) or @N, string N of the same library. Flags: hidden, disabled,
// tabstop, notab, group, and per kind: dialog popup child caption sysmenu contexthelp visible
// control center setforeground; static center right notify; edit password number readonly
// multiline right limit=N; combo editable sort; listbox sort notify; listview report singlesel
// ownerdraw showselalways; updown autobuddy setbuddyint arrowkeys nothousands alignright.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/dialog.h"
#include "ui/menu.h"

namespace winui {

enum class Kind {
    Dialog,
    Static,
    Edit,
    Button,
    CheckBox,
    RadioButton,
    GroupBox,
    ComboBox,
    ListBox,
    ListView,
    Progress,
    UpDown,
    Tab,
};
WINUI_API const char* kindName(Kind kind);

// A parsed template: positions in dialog units.
struct ControlTemplate {
    Kind kind;
    int id;
    RECT rect;  // left, top, right, bottom
    DWORD style;
    DWORD exStyle;
    std::string text;
    int limit;  // edit: the text limit, 0 for none
};
struct DialogTemplate {
    DLGTEMPLATE header;  // style and size; PSCB_PRECREATE gets its address
    UINT id = 0;
    std::string caption;
    std::vector<ControlTemplate> controls;
};

// Reads template `id` of `instance`. False with a message naming the line when the template is
// missing, does not parse, names an unknown kind or flag, puts a control outside the dialog or
// names a string the library does not have.
WINUI_API bool loadDialogTemplate(HINSTANCE instance, UINT id, DialogTemplate& out,
                                  std::string& error);
WINUI_API bool parseDialogTemplate(const std::string& text, HINSTANCE strings, DialogTemplate& out,
                                   std::string& error);
// The reason the last dialog of this thread could not be made (empty when it could).
WINUI_API std::string lastDialogError();

struct ListColumn {
    std::string heading;
    int width;
};
struct ListRow {
    std::vector<std::string> cells;
    LPARAM param = 0;
    UINT state = 0;  // LVIS_SELECTED, LVIS_FOCUSED
    int image = 0;
};

// What a renderer shows and a user reads of one window the dialog manager made.
struct ControlView {
    HWND window = nullptr;
    Kind kind = Kind::Static;
    int id = 0;
    RECT rect{};  // dialog units, in the parent's client area
    DWORD style = 0;
    std::string text;
    bool enabled = true;
    bool visible = true;
    bool focused = false;
    int check = BST_UNCHECKED;
    bool defaultButton = false;
    int limit = 0;
    std::vector<std::string> items;  // combo and list boxes, the tabs of a sheet
    int selection = -1;
    std::vector<ListColumn> columns;
    std::vector<ListRow> rows;
    int low = 0, high = 100, position = 0;  // progress and up-down
    HWND buddy = nullptr;
};
struct DialogView {
    HWND window = nullptr;
    UINT templateId = 0;
    std::string caption;
    RECT rect{};  // dialog units
    DWORD style = 0;
    bool modal = false;
    bool messageBox = false;
    UINT messageBoxType = 0;  // MB_ buttons, icon and default button
    bool enabled = true;
    bool visible = false;
    std::vector<ControlView> controls;  // children, in tab order
    std::vector<DialogView> pages;      // child dialogs (property-sheet pages, hosted pages)
};
WINUI_API DialogView describe(HWND dialog);
// The open top-level dialogs of the process, oldest first.
WINUI_API std::vector<HWND> openDialogs();

// A menu as it is shown: items in order, a submenu's items under it.
struct MenuItemView {
    UINT id = 0;          // the command; 0 for a separator or a submenu
    std::string text;
    UINT state = 0;       // MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_DEFAULT
    bool separator = false;
    bool submenu = false;
    std::vector<MenuItemView> items;  // a submenu's
    bool enabled() const { return !(state & (MF_GRAYED | MF_DISABLED)) && !separator; }
};
struct MenuView {
    HMENU menu = nullptr;
    bool popup = false;
    std::vector<MenuItemView> items;
    POINT at{};           // where a tracked menu shows, in screen coordinates
    HWND owner = nullptr;
    // The item of a command (searching submenus); null when the menu has none.
    WINUI_API const MenuItemView* find(UINT command) const;
};
// Empty (menu null) for a bad handle.
WINUI_API MenuView describeMenu(HMENU menu);

struct IconView {
    HICON icon = nullptr;
    UINT id = 0;          // the resource
    std::string name;     // what it shows
    int cx = 0, cy = 0;
};
WINUI_API bool describeIcon(HICON icon, IconView& out);

// A notification-area icon, in the order they were added.
struct NotifyIconView {
    HWND owner = nullptr;
    UINT id = 0;
    UINT callbackMessage = 0;  // 0: none was given (NIF_MESSAGE)
    IconView icon;             // icon.icon null: none was given (NIF_ICON)
    std::string tip;
};
WINUI_API std::vector<NotifyIconView> notifyIcons();

// Told about every change; called on the thread that made it.
class WINUI_API Observer {
public:
    virtual ~Observer();
    virtual void opened(HWND dialog) {}
    virtual void changed(HWND window) {}
    virtual void closed(HWND dialog) {}
    virtual void menuShown(const MenuView& menu) {}
    virtual void menuClosed(HMENU menu) {}
    virtual void notifyIconsChanged() {}
};
WINUI_API void addObserver(Observer* observer);
WINUI_API void removeObserver(Observer* observer);

// The person at the process. A modal loop with nothing to do asks the user to act on the
// dialog it runs; the user answers true when it did something.
class WINUI_API User {
public:
    virtual ~User();
    virtual bool idle(HWND modalDialog) = 0;
    // How long a modal loop waits for input between two looks at the user, in milliseconds.
    virtual DWORD pollMilliseconds() { return 20; }
    // A popup menu is shown: the command chosen, or 0 to close it with no choice.
    virtual UINT chooseFromMenu(const MenuView& menu) { return 0; }
};
// Installs the user (not owned; null: nobody). While a user sits at the process, message boxes
// are dialogs of the model; without one they go to the prompt service.
WINUI_API void setUser(User* user);
WINUI_API User* currentUser();

// What a user does to a control; each runs on the control's thread and tells the dialog as the
// control would (EN_CHANGE, BN_CLICKED, CBN_SELCHANGE, UDN_DELTAPOS, LVN_COLUMNCLICK, ...).
// False when the control cannot take it (disabled, hidden, wrong kind, no such item).
WINUI_API bool typeInto(HWND control, const std::string& text);  // replaces the text
WINUI_API bool click(HWND control);
WINUI_API bool choose(HWND control, const std::string& item);  // combo, list, list view row
WINUI_API bool chooseIndex(HWND control, int index);
WINUI_API bool spin(HWND upDown, int delta);
WINUI_API bool clickColumn(HWND listView, int column);
WINUI_API bool doubleClickRow(HWND listView, int row);
WINUI_API bool pressKey(HWND window, WPARAM key);  // through the dialog's keyboard handling
WINUI_API bool selectPage(HWND sheet, int index);
// Moves the pointer over a notification-area icon and acts (WM_LBUTTONDBLCLK, WM_RBUTTONDOWN,
// ...): the icon's callback message goes to its window, wParam the icon's identifier and lParam
// the mouse message. False when there is no such icon, it has no callback message, or its
// window is gone.
WINUI_API bool clickNotifyIcon(HWND owner, UINT id, UINT mouseMessage);

// The identifier of a message box's text.
constexpr int kMessageBoxTextId = 0xFFFF;

// A control of the dialog (or one of its visible pages) by identifier: visible ones first.
WINUI_API HWND findControl(HWND dialog, int id);

}  // namespace winui
