// Menus as Win32 shapes them: menu bars and popup menus built by hand or loaded from a resource
// library, their items' states, and popup menus tracked at the cursor; icons from a module's
// resources and the notification-area icons of the shell.
//
// Menu template form (one text per menu in a resource library; "#" starts a comment):
//   popup TEXT [grayed] [disabled]            opens a submenu, closed by "end"
//   item ID TEXT [grayed] [disabled] [checked] [default]
//   separator
//   end
// TEXT is "quoted" (\" and \\ inside) or @N, string N of the same library; ID is 1 to 65535.
// The lines at the outer level make the menu bar LoadMenuA returns.
#pragma once

#include <string>

#include "ui/dialog.h"

typedef HANDLE HICON;

#define MF_BYCOMMAND 0x0000u
#define MF_BYPOSITION 0x0400u
#define MF_STRING 0x0000u
#define MF_ENABLED 0x0000u
#define MF_GRAYED 0x0001u
#define MF_DISABLED 0x0002u
#define MF_UNCHECKED 0x0000u
#define MF_CHECKED 0x0008u
#define MF_POPUP 0x0010u
#define MF_SEPARATOR 0x0800u
#define MF_DEFAULT 0x1000u

#define TPM_LEFTBUTTON 0x0000u
#define TPM_RIGHTBUTTON 0x0002u
#define TPM_LEFTALIGN 0x0000u
#define TPM_CENTERALIGN 0x0004u
#define TPM_RIGHTALIGN 0x0008u
#define TPM_TOPALIGN 0x0000u
#define TPM_VCENTERALIGN 0x0010u
#define TPM_BOTTOMALIGN 0x0020u
#define TPM_NONOTIFY 0x0080u
#define TPM_RETURNCMD 0x0100u

#define WM_INITMENUPOPUP 0x0117

#define IMAGE_ICON 1
#define LR_DEFAULTCOLOR 0x0000u
#define LR_DEFAULTSIZE 0x0040u

#define NIM_ADD 0x0u
#define NIM_MODIFY 0x1u
#define NIM_DELETE 0x2u
#define NIF_MESSAGE 0x1u
#define NIF_ICON 0x2u
#define NIF_TIP 0x4u

#define ERROR_INVALID_MENU_HANDLE 1401L
#define ERROR_INVALID_ICON_HANDLE 1402L
#define ERROR_MENU_ITEM_NOT_FOUND 1456L

struct NOTIFYICONDATAA {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    CHAR szTip[64];
};
typedef NOTIFYICONDATAA* PNOTIFYICONDATAA;

extern "C" {
WINUI_API HMENU CreateMenu();
WINUI_API HMENU CreatePopupMenu();
// Destroys the menu and its submenus.
WINUI_API BOOL DestroyMenu(HMENU menu);
// Menu `name` (MAKEINTRESOURCE(id) or "#id") of a module; null with the last error
// ERROR_RESOURCE_NAME_NOT_FOUND, or ERROR_INVALID_DATA when the text does not parse
// (winui::lastMenuError says why).
WINUI_API HMENU LoadMenuA(HINSTANCE instance, LPCSTR name);
WINUI_API BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR idOrSubmenu, LPCSTR text);
WINUI_API HMENU GetSubMenu(HMENU menu, int position);
WINUI_API int GetMenuItemCount(HMENU menu);              // -1 for a bad handle
WINUI_API UINT GetMenuItemID(HMENU menu, int position);  // 0xFFFFFFFF for a submenu or none
// MF_ flags of an item (a submenu: its item count in the high byte and MF_POPUP);
// 0xFFFFFFFF when there is no such item. By command, submenus are searched too.
WINUI_API UINT GetMenuState(HMENU menu, UINT item, UINT flags);
WINUI_API int GetMenuStringA(HMENU menu, UINT item, LPSTR text, int maxCount, UINT flags);
// The previous MF_ENABLED/MF_GRAYED/MF_DISABLED state, or -1 when there is no such item.
WINUI_API BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable);
// The previous MF_CHECKED/MF_UNCHECKED state, or 0xFFFFFFFF when there is no such item.
WINUI_API DWORD CheckMenuItem(HMENU menu, UINT item, UINT check);
WINUI_API BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition);
WINUI_API HMENU GetMenu(HWND window);
WINUI_API BOOL SetMenu(HWND window, HMENU menu);
// Shows a popup menu to the user at (x, y) and waits for a choice. The owner first gets
// WM_INITMENUPOPUP (not with TPM_NONOTIFY). With TPM_RETURNCMD the chosen command is returned
// (0: none); otherwise WM_COMMAND with it is posted to the owner and the result is TRUE.
WINUI_API BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner,
                              const RECT* ignored);
WINUI_API BOOL GetCursorPos(POINT* point);
WINUI_API BOOL SetCursorPos(int x, int y);

// Icons of a module's resources (MAKEINTRESOURCE(id) or "#id"); LoadIconA gives 32 by 32.
WINUI_API HICON LoadIconA(HINSTANCE instance, LPCSTR name);
// IMAGE_ICON only; a size of 0 takes 32 (LR_DEFAULTSIZE likewise).
WINUI_API HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int cx, int cy, UINT flags);
WINUI_API BOOL DestroyIcon(HICON icon);

// The notification area: NIM_ADD, NIM_MODIFY and NIM_DELETE of the icon (hWnd, uID). An icon
// stays until it is deleted, also when its window goes (as a shell leaves it until the pointer
// passes over it).
WINUI_API BOOL Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data);
}

namespace winui {

// The reason the last LoadMenuA of this thread failed (empty after a success).
WINUI_API std::string lastMenuError();

}  // namespace winui
