// Menus: the records behind HMENU, the template form, and popup menus tracked by the user.
#include "ui/menu.h"


#include "ui/internal.h"
#include "win/errors.h"
#include "win/handles.h"
#include "win/module.h"

namespace winui {
namespace {

// Keeps menus as records behind handles, builds them from template text and lets the user pick
// from a popup. LoadMenuA parses the text into a tree through AppendMenuA, and a submenu is stored
// as a handle, so each step down looks it up again and tolerates one that is gone. Item lists are
// read and changed under one shared lock, taken after the handle lookup. TrackPopupMenu copies the
// live tree into a MenuView, shows that to the observers and the user without holding the lock,
// then returns or posts the chosen command. The cursor position is separate state with its own
// lock.
struct MenuItem {
    UINT id = 0;
    UINT state = 0;  // MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_DEFAULT
    std::string text;
    bool separator = false;
    HMENU submenu = nullptr;
};

// Callers hold a shared_ptr while they work, so a menu destroyed on another thread stays valid
// memory for them, merely emptied of items.
struct Menu : winplat::KernelObject {
    bool popup = false;
    std::vector<MenuItem> items;
};

// One lock for every menu: they are small, and a search may cross into submenus.
std::recursive_mutex& menuLock() {
    // Never freed, so menu calls made while static objects are being destroyed at exit still find
    // a working lock.
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

// Sets the last error on failure, so callers can simply return. Steps into submenus use
// lookupHandleAs directly, because a vanished submenu is not an error there.
std::shared_ptr<Menu> menuOf(HMENU handle) {
    auto m = winplat::lookupHandleAs<Menu>(handle);
    if (!m) SetLastError(ERROR_INVALID_MENU_HANDLE);
    return m;
}

// The item `item` names, by position in `menu` or by command anywhere under it.
MenuItem* findItem(Menu& menu, UINT item, UINT flags, int depth = 0) {
    // A position counts only in the menu given, never in its submenus. The index is unsigned, so
    // -1 becomes a huge number and finds nothing.
    if (flags & MF_BYPOSITION) return item < menu.items.size() ? &menu.items[item] : nullptr;
    if (depth > 16) return nullptr;  // a menu that holds itself
    for (auto& it : menu.items) {
        // Depth first, in item order: with duplicate commands the first one met wins. Popups and
        // separators never match by command.
        if (!it.separator && !it.submenu && it.id == item) return &it;
        if (it.submenu)
            if (auto sub = winplat::lookupHandleAs<Menu>(it.submenu))
                if (MenuItem* found = findItem(*sub, item, flags, depth + 1)) return found;
    }
    return nullptr;
}

HMENU newMenu(bool popup) {
    auto m = std::make_shared<Menu>();
    m->popup = popup;
    return winplat::insertHandle(std::move(m));
}

// Copies everything by value, so the view stays usable after the menu changes or goes away. Call
// it with menuLock held.
MenuItemView viewOf(const MenuItem& item, int depth) {
    MenuItemView v;
    v.id = item.submenu ? 0 : item.id;
    v.text = item.text;
    v.state = item.state;
    v.separator = item.separator;
    if (item.submenu) {
        v.submenu = true;
        // A popup beyond the depth limit, or whose menu is gone, still shows as a popup but with
        // no items. The limit also ends the walk when menus contain each other.
        if (auto sub = winplat::lookupHandleAs<Menu>(item.submenu); sub && depth < 16)
            for (auto& child : sub->items) v.items.push_back(viewOf(child, depth + 1));
    }
    return v;
}

// Per thread: lastMenuError must be called on the thread that called LoadMenuA.
thread_local std::string menuError;

bool parseMenu(const std::string& text, HINSTANCE strings, HMENU bar, std::string& error) {
    // A stack of the menus being filled; lines go to the last one. From [bar], "popup" pushes its
    // new menu and "end" pops it, so the bar itself always stays at the bottom.
    std::vector<HMENU> open{bar};
    bool parsed = detail::forEachLine(
        text, error, [&](const std::vector<std::string>& words, std::string& problem) {
            auto fail = [&](const std::string& why) {
                problem = why;
                return false;
            };
            std::string why;
            const std::string& kind = words[0];
            if (kind == "end") {
                if (open.size() == 1) return fail("an \"end\" with no popup open");
                if (words.size() > 1) return fail("\"end\" takes nothing more");
                open.pop_back();
                return true;
            }
            if (kind == "separator") {
                if (words.size() > 1) return fail("\"separator\" takes nothing more");
                AppendMenuA(open.back(), MF_SEPARATOR, 0, nullptr);
                return true;
            }
            if (kind != "popup" && kind != "item") return fail("unknown line \"" + kind + "\"");
            size_t at = 1;
            int id = 0;
            if (kind == "item") {
                // 0 is refused because TrackPopupMenu uses it for "nothing chosen", and 65535 is
                // the most that the 16 bits kept by AppendMenuA can hold.
                if (words.size() < 2 || !detail::parseNumber(words[1], id) || id < 1 || id > 0xFFFF)
                    return fail("an item needs a command from 1 to 65535");
                at = 2;
            }
            std::string caption;
            // The first byte tells a text from a bare word, so a forgotten caption is reported
            // here and a flag such as "grayed" is not taken for it.
            if (at >= words.size() || (words[at][0] != '"' && words[at][0] != '@'))
                return fail("a " + kind + " needs a text");
            if (!detail::resolveText(words[at++], strings, caption, why)) return fail(why);
            UINT flags = MF_STRING;
            for (; at < words.size(); ++at) {
                const std::string& w = words[at];
                if (w == "grayed")
                    flags |= MF_GRAYED;
                else if (w == "disabled")
                    flags |= MF_DISABLED;
                else if (w == "checked" && kind == "item")
                    flags |= MF_CHECKED;
                else if (w == "default" && kind == "item")
                    flags |= MF_DEFAULT;
                else
                    return fail("unknown flag \"" + w + "\" for a " + kind);
            }
            if (kind == "popup") {
                HMENU sub = CreatePopupMenu();
                // Attached to its parent before any of its own lines are read, so if a later line
                // fails, destroying the bar also destroys this popup.
                AppendMenuA(open.back(), flags | MF_POPUP, reinterpret_cast<UINT_PTR>(sub),
                            caption.c_str());
                open.push_back(sub);
            } else {
                AppendMenuA(open.back(), flags, static_cast<UINT_PTR>(id), caption.c_str());
            }
            return true;
        });
    if (!parsed) return false;
    // An unclosed popup shows only once the text has ended, so this error carries no line number,
    // unlike those from forEachLine.
    if (open.size() > 1) {
        error = "a popup is not closed with \"end\"";
        return false;
    }
    return true;
}

// Sets the `mask` bits of an item's state to those of `flags` (which also say how the item is
// named): the bits it had, or 0xFFFFFFFF when the menu or the item is not there.
UINT setStateBits(HMENU handle, UINT itemRef, UINT flags, UINT mask) {
    auto m = menuOf(handle);
    if (!m) return 0xFFFFFFFFu;
    std::lock_guard guard(menuLock());
    // Points into the menu's vector, where an append could move the items, so the lock must be
    // held until the last use.
    MenuItem* item = findItem(*m, itemRef, flags);
    if (!item) return 0xFFFFFFFFu;
    UINT previous = item->state & mask;
    // Only masked bits change, so naming flags such as MF_BYPOSITION are not stored. With Win32
    // values, enabling a grayed and checked item has state 9, mask 3 and flags 0x400: it returns 1
    // and leaves 8.
    item->state = (item->state & ~mask) | (flags & mask);
    return previous;
}

// A remembered point, not the real mouse: GetCursorPos gives what SetCursorPos last stored, or 0,0
// before that.
struct Cursor {
    std::mutex lock;
    POINT at{};
};
Cursor& cursor() {
    static auto* c = new Cursor;
    return *c;
}

}  // namespace

namespace {
// Applies findItem's matching rule to a copied view, so it needs neither lock nor depth limit. It
// also finds grayed items; the caller must check enabled(). The result points into the view and
// lives no longer than it.
const MenuItemView* findCommand(const std::vector<MenuItemView>& items, UINT command) {
    for (auto& it : items) {
        if (!it.submenu && !it.separator && it.id == command) return &it;
        if (const MenuItemView* found = findCommand(it.items, command)) return found;
    }
    return nullptr;
}
}  // namespace

const MenuItemView* MenuView::find(UINT command) const {
    return findCommand(items, command);
}

// A handle that is no menu gives an empty view. The lock covers the whole walk, so the copy shows
// the tree at one moment.
MenuView describeMenu(HMENU handle) {
    MenuView v;
    auto m = winplat::lookupHandleAs<Menu>(handle);
    if (!m) return v;
    std::lock_guard guard(menuLock());
    v.menu = handle;
    v.popup = m->popup;
    for (auto& item : m->items) v.items.push_back(viewOf(item, 0));
    return v;
}

std::string lastMenuError() {
    return menuError;
}

}  // namespace winui

using namespace winui;

extern "C" {

HMENU CreateMenu() {
    return newMenu(false);
}

HMENU CreatePopupMenu() {
    return newMenu(true);
}

BOOL DestroyMenu(HMENU handle) {
    std::vector<HMENU> submenus;
    {
        auto m = menuOf(handle);
        if (!m) return FALSE;
        std::lock_guard guard(menuLock());
        for (auto& item : m->items)
            if (item.submenu) submenus.push_back(item.submenu);
        // The items are cleared and the handle removed before the submenus are destroyed. If a
        // submenu leads back here, the lookup then fails and the recursion ends; a submenu listed
        // twice is likewise destroyed once.
        m->items.clear();
    }
    winplat::removeHandle(handle);
    for (HMENU sub : submenus) DestroyMenu(sub);
    return TRUE;
}

HMENU LoadMenuA(HINSTANCE instance, LPCSTR name) {
    bool valid;
    UINT id = detail::resourceIdOf(name, valid);
    const char* text = valid ? winplat::findMenuTemplate(instance, id) : nullptr;
    std::string where = detail::resourceName(instance, "menu", id);
    if (!text) {
        menuError = valid ? where + ": no such menu" : "menus are numbered, not named";
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    HMENU bar = CreateMenu();
    std::string error;
    if (!parseMenu(text, instance, bar, error)) {
        // Also frees the popups built so far. The last error is set afterwards because DestroyMenu
        // can overwrite it.
        DestroyMenu(bar);
        menuError = where + ": " + error;
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    menuError.clear();
    return bar;
}

BOOL AppendMenuA(HMENU handle, UINT flags, UINT_PTR idOrSubmenu, LPCSTR text) {
    auto m = menuOf(handle);
    if (!m) return FALSE;
    MenuItem item;
    // Separator and popup are kept as fields instead of state bits; GetMenuState puts those flags
    // back.
    item.state = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_DEFAULT);
    if (flags & MF_SEPARATOR) {
        item.separator = true;
    } else if (flags & MF_POPUP) {
        item.submenu = reinterpret_cast<HMENU>(idOrSubmenu);
        auto sub = winplat::lookupHandleAs<Menu>(item.submenu);
        // Checked before anything is added, so a refused submenu leaves the menu unchanged.
        if (!sub || sub == m) {
            SetLastError(ERROR_INVALID_MENU_HANDLE);
            return FALSE;
        }
    } else {
        // Commands keep 16 bits, the size of the low word of WM_COMMAND's wParam: 0x12345 is
        // stored as 0x2345.
        item.id = static_cast<UINT>(idOrSubmenu & 0xFFFF);
    }
    if (text && !item.separator) item.text = text;
    std::lock_guard guard(menuLock());
    m->items.push_back(std::move(item));
    return TRUE;
}

HMENU GetSubMenu(HMENU handle, int position) {
    auto m = menuOf(handle);
    if (!m) return nullptr;
    std::lock_guard guard(menuLock());
    if (position < 0 || static_cast<size_t>(position) >= m->items.size()) return nullptr;
    // Null also when the item is no popup. The submenu still belongs to this menu and is destroyed
    // with it.
    return m->items[static_cast<size_t>(position)].submenu;
}

int GetMenuItemCount(HMENU handle) {
    auto m = menuOf(handle);
    if (!m) return -1;
    std::lock_guard guard(menuLock());
    return static_cast<int>(m->items.size());
}

UINT GetMenuItemID(HMENU handle, int position) {
    auto m = menuOf(handle);
    if (!m) return 0xFFFFFFFFu;
    std::lock_guard guard(menuLock());
    if (position < 0 || static_cast<size_t>(position) >= m->items.size()) return 0xFFFFFFFFu;
    const MenuItem& item = m->items[static_cast<size_t>(position)];
    // A popup has no command and answers -1; a separator answers 0.
    return item.submenu ? 0xFFFFFFFFu : item.id;
}

UINT GetMenuState(HMENU handle, UINT itemRef, UINT flags) {
    auto m = menuOf(handle);
    if (!m) return 0xFFFFFFFFu;
    std::lock_guard guard(menuLock());
    MenuItem* item = findItem(*m, itemRef, flags);
    if (!item) return 0xFFFFFFFFu;
    UINT state = item->state | (item->separator ? MF_SEPARATOR : 0u);
    if (item->submenu) {
        auto sub = winplat::lookupHandleAs<Menu>(item->submenu);
        UINT count = sub ? static_cast<UINT>(sub->items.size()) : 0;
        // A popup's item count sits in bits 8 to 15, so 3 items add 0x300. A count can set the
        // same bits as other flags (8 items give 0x800, MF_SEPARATOR in Win32), so test MF_POPUP
        // first.
        state |= MF_POPUP | ((count & 0xFF) << 8);
    }
    return state;
}

int GetMenuStringA(HMENU handle, UINT itemRef, LPSTR text, int maxCount, UINT flags) {
    auto m = menuOf(handle);
    if (!m) return 0;
    std::lock_guard guard(menuLock());
    MenuItem* item = findItem(*m, itemRef, flags);
    if (!item) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return 0;
    }
    // Without a usable buffer the answer is the full length, not counting the terminator.
    if (!text || maxCount <= 0) return static_cast<int>(item->text.size());
    // Keeps one byte for the terminator, which string::copy does not write: "Options" with
    // maxCount 5 gives "Opti" and returns 4.
    size_t n = std::min(item->text.size(), static_cast<size_t>(maxCount - 1));
    item->text.copy(text, n);
    text[n] = '\0';
    return static_cast<int>(n);
}

BOOL EnableMenuItem(HMENU handle, UINT itemRef, UINT enable) {
    // Returns the earlier bits, not success: 0 means the item was enabled, and a missing item
    // gives -1.
    return static_cast<BOOL>(setStateBits(handle, itemRef, enable, MF_GRAYED | MF_DISABLED));
}

DWORD CheckMenuItem(HMENU handle, UINT itemRef, UINT check) {
    return setStateBits(handle, itemRef, check, MF_CHECKED);
}

BOOL SetMenuDefaultItem(HMENU handle, UINT itemRef, UINT byPosition) {
    auto m = menuOf(handle);
    if (!m) return FALSE;
    std::lock_guard guard(menuLock());
    MenuItem* item = nullptr;
    if (itemRef != 0xFFFFFFFFu) {  // -1 clears the default
        item = findItem(*m, itemRef, byPosition ? MF_BYPOSITION : MF_BYCOMMAND);
        if (!item) {
            SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
            return FALSE;
        }
    }
    // Runs only after the item was found, so a failed call keeps the old default.
    for (auto& it : m->items) it.state &= ~MF_DEFAULT;
    if (item) item->state |= MF_DEFAULT;
    return TRUE;
}

HMENU GetMenu(HWND window) {
    return static_cast<HMENU>(GetPropA(window, "winui.menu"));
}

BOOL SetMenu(HWND window, HMENU menu) {
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (menu && !menuOf(menu)) return FALSE;
    // The result of the removal is dropped, so clearing a window that has no menu also succeeds.
    // Replacing a menu does not destroy the earlier one.
    if (!menu) return RemovePropA(window, "winui.menu"), TRUE;
    return SetPropA(window, "winui.menu", menu);
}

BOOL TrackPopupMenu(HMENU handle, UINT flags, int x, int y, int, HWND owner, const RECT*) {
    auto m = menuOf(handle);
    if (!m) return FALSE;
    if (!m->popup) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    if (!IsWindow(owner)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Sent, not posted, and before the menu is copied, so changes the owner makes to the items
    // while handling it appear in the view.
    if (!(flags & TPM_NONOTIFY))
        SendMessageA(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(handle), 0);
    MenuView view = describeMenu(handle);
    view.at = POINT{x, y};
    view.owner = owner;
    for (Observer* o : detail::observers()) o->menuShown(view);
    User* user = currentUser();
    // With no user present nothing is chosen, and the call goes on as if the menu had been
    // dismissed.
    UINT command = user ? user->chooseFromMenu(view) : 0;
    const MenuItemView* chosen = command ? view.find(command) : nullptr;
    if (!chosen || !chosen->enabled()) command = 0;  // a grey item does nothing
    for (Observer* o : detail::observers()) o->menuClosed(handle);
    if (flags & TPM_RETURNCMD) return static_cast<BOOL>(command);
    // Posted, so it waits in the owner's queue instead of running its handler inside this call. An
    // lParam of 0 marks it as coming from a menu.
    if (command) PostMessageA(owner, WM_COMMAND, command, 0);
    return TRUE;
}

BOOL GetCursorPos(POINT* point) {
    if (!point) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Both coordinates are copied under the lock, so a caller never gets x from one SetCursorPos
    // and y from another.
    std::lock_guard guard(cursor().lock);
    *point = cursor().at;
    return TRUE;
}

BOOL SetCursorPos(int x, int y) {
    std::lock_guard guard(cursor().lock);
    cursor().at = POINT{x, y};
    return TRUE;
}

}  // extern "C"
