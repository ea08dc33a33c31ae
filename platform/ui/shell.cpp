// Icons from resources and the notification area: the icons programs put there and what a user
// does to them.
#include <cstring>

#include "ui/internal.h"
#include "win/errors.h"
#include "win/handles.h"
#include "win/module.h"

namespace winui {
namespace {

// Creates icon handles from resources and keeps the list of notification area icons. LoadImageA
// puts an Icon in the handle table, where describeIcon and DestroyIcon find it again by type.
// Shell_NotifyIconA edits the list under the area's lock and then tells the observers; notifyIcons
// returns a snapshot of it, and clickNotifyIcon posts the owner's callback message.
struct Icon : winplat::KernelObject {
    UINT id = 0;
    std::string name;
    int cx = 0, cy = 0;
};

struct NotifyIcon {
    // Owner and id together identify an entry. The icon is held as a bare handle, so the program
    // can destroy it while the entry remains.
    HWND owner = nullptr;
    UINT id = 0;
    UINT callbackMessage = 0;
    HICON icon = nullptr;
    std::string tip;
};

struct NotifyArea {
    std::mutex lock;
    std::vector<NotifyIcon> icons;
};
NotifyArea& notifyArea() {
    static auto* area = new NotifyArea;
    return *area;
}

void tellIconsChanged() {
    // Called after the area's lock is released, so an observer can call notifyIcons() from here
    // without deadlock.
    for (Observer* o : detail::observers()) o->notifyIconsChanged();
}

}  // namespace

bool describeIcon(HICON handle, IconView& out) {
    // A stale handle or one of another kind gives false and leaves out untouched.
    auto icon = winplat::lookupHandleAs<Icon>(handle);
    if (!icon) return false;
    out = IconView{handle, icon->id, icon->name, icon->cx, icon->cy};
    return true;
}

std::vector<NotifyIconView> notifyIcons() {
    std::vector<NotifyIcon> icons;
    {
        auto& area = notifyArea();
        std::lock_guard guard(area.lock);
        // Copied under the lock, so that the handle lookups below run without it.
        icons = area.icons;
    }
    std::vector<NotifyIconView> out;
    for (auto& icon : icons) {
        NotifyIconView v{icon.owner, icon.id, icon.callbackMessage, {}, icon.tip};
        // An icon destroyed since it was added can't be described; the view then carries just its
        // handle.
        if (icon.icon && !describeIcon(icon.icon, v.icon)) v.icon.icon = icon.icon;
        out.push_back(std::move(v));
    }
    return out;
}

bool clickNotifyIcon(HWND owner, UINT id, UINT mouseMessage) {
    UINT message = 0;
    {
        auto& area = notifyArea();
        std::lock_guard guard(area.lock);
        for (auto& icon : area.icons)
            if (icon.owner == owner && icon.id == id) message = icon.callbackMessage;
    }
    // Zero covers both an unknown icon and one added without NIF_MESSAGE.
    if (!message || !IsWindow(owner)) return false;
    return PostMessageA(owner, message, id, static_cast<LPARAM>(mouseMessage));
}

}  // namespace winui

using namespace winui;

extern "C" {

HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int cx, int cy, UINT flags) {
    if (type != IMAGE_ICON || cx < 0 || cy < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool valid;
    UINT id = detail::resourceIdOf(name, valid);
    const winplat::ResourceIcon* resource = valid ? winplat::findIcon(instance, id) : nullptr;
    if (!resource) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    auto icon = std::make_shared<Icon>();
    icon->id = id;
    icon->name = resource->name ? resource->name : "";
    // A size of 0 or LR_DEFAULTSIZE gives 32; a cx of 16 without that flag stays 16.
    icon->cx = cx == 0 || (flags & LR_DEFAULTSIZE) ? 32 : cx;
    icon->cy = cy == 0 || (flags & LR_DEFAULTSIZE) ? 32 : cy;
    return winplat::insertHandle(std::move(icon));
}

HICON LoadIconA(HINSTANCE instance, LPCSTR name) {
    return LoadImageA(instance, name, IMAGE_ICON, 32, 32, LR_DEFAULTCOLOR);
}

BOOL DestroyIcon(HICON icon) {
    // The type check keeps this call from closing a handle of another kind.
    if (!winplat::lookupHandleAs<Icon>(icon)) {
        SetLastError(ERROR_INVALID_ICON_HANDLE);
        return FALSE;
    }
    return winplat::removeHandle(icon);
}

BOOL Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data) {
    if (!data || data->cbSize < sizeof(NOTIFYICONDATAA) || message > NIM_DELETE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // NIM_DELETE is exempt, so an icon can still be removed after its owner window is gone.
    if (message != NIM_DELETE && !IsWindow(data->hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (message != NIM_DELETE && (data->uFlags & NIF_ICON) && data->hIcon &&
        !winplat::lookupHandleAs<Icon>(data->hIcon)) {
        SetLastError(ERROR_INVALID_ICON_HANDLE);
        return FALSE;
    }
    {
        auto& area = notifyArea();
        std::lock_guard guard(area.lock);
        auto it = std::find_if(area.icons.begin(), area.icons.end(), [&](const NotifyIcon& i) {
            return i.owner == data->hWnd && i.id == data->uID;
        });
        bool exists = it != area.icons.end();
        // Adding needs the entry to be absent, and changing or deleting needs it to be present;
        // equality of the two flags catches both violations.
        if (exists == (message == NIM_ADD)) {
            SetLastError(ERROR_INVALID_PARAMETER);  // added twice, or changing one not there
            return FALSE;
        }
        if (message == NIM_DELETE) {
            area.icons.erase(it);
        } else {
            if (!exists) {
                NotifyIcon added;
                added.owner = data->hWnd;
                added.id = data->uID;
                it = area.icons.insert(area.icons.end(), std::move(added));
            }
            // Fields without their flag keep their earlier value, so a change of tip leaves the
            // icon alone.
            if (data->uFlags & NIF_MESSAGE) it->callbackMessage = data->uCallbackMessage;
            if (data->uFlags & NIF_ICON) it->icon = data->hIcon;
            if (data->uFlags & NIF_TIP)
                it->tip.assign(data->szTip, strnlen(data->szTip, sizeof data->szTip));
        }
    }
    tellIconsChanged();
    return TRUE;
}

}  // extern "C"
