// The window tree and a window's attributes: parent and owner, children, identifiers, styles,
// extra bytes and user data, properties, enabled and shown states, and positions.
#include <algorithm>
#include <cstring>
#include <vector>

#include "win/codepage.h"
#include "win/errors.h"
#include "win/window_state.h"

namespace {

using winplat::wnd::state;
using winplat::wnd::Window;

// Runs `f` on the window's record under the table's lock; false (with the last error) when this
// process has no such window.
template <typename F>
bool withWindow(HWND window, F f) {
    auto& s = state();
    // This mutex is not recursive, so f must not reach withWindow, childrenOf or SendMessageA.
    // Callers copy fields out or change them inside f, and send messages after the lock is
    // released.
    std::lock_guard guard(s.lock);
    auto it = s.windows.find(window);
    if (it == s.windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    f(it->second);
    return true;
}

// Returns a snapshot, so callers can loop and run callbacks without the lock; a handle in it may
// be destroyed before it is used. The WS_CHILD test leaves out popups, whose parent field holds
// their owner.
std::vector<HWND> childrenOf(HWND parent) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    std::vector<HWND> children;
    for (auto& [h, w] : s.windows)
        if (w.parent == parent && (w.style & WS_CHILD)) children.push_back(h);
    return children;
}

std::string propKey(LPCSTR name) {
    // An integer atom becomes its decimal number, so atom 42 is stored under "#42" and meets the
    // string name "#42". Other names are case-folded, which makes property lookup ignore case.
    // Callers turn away a null name first, as it would otherwise count as atom 0.
    if (IS_INTRESOURCE(name)) return "#" + std::to_string(reinterpret_cast<ULONG_PTR>(name));
    return winplat::fromWide(winplat::foldCase(winplat::toWide(name)));
}

}  // namespace

extern "C" {

// For a popup this gives the owner. Null can mean either no parent or an unknown window; only the
// latter sets the last error.
HWND GetParent(HWND window) {
    HWND parent = nullptr;
    withWindow(window, [&](Window& w) { parent = w.parent; });
    return parent;
}

HWND GetAncestor(HWND window, UINT flags) {
    HWND current = window;
    DWORD style = 0;
    HWND parent = nullptr;
    if (!withWindow(current, [&](Window& w) { style = w.style, parent = w.parent; })) return nullptr;
    // A popup's owner is not its parent here, unlike in GetParent. Flags other than GA_PARENT are
    // handled as GA_ROOT.
    if (flags == GA_PARENT) return (style & WS_CHILD) ? parent : nullptr;
    // The climb goes on only from child windows, so it ends at the top-level window and does not
    // cross to that window's owner.
    while ((style & WS_CHILD) && parent) {
        current = parent;
        withWindow(current, [&](Window& w) { style = w.style, parent = w.parent; });
    }
    return current;
}

HWND GetWindow(HWND window, UINT command) {
    HWND parent = nullptr;
    DWORD style = 0;
    if (!withWindow(window, [&](Window& w) { parent = w.parent, style = w.style; })) return nullptr;
    if (command == GW_CHILD) {
        auto children = childrenOf(window);
        return children.empty() ? nullptr : children.front();
    }
    if (command == GW_OWNER) return (style & WS_CHILD) ? nullptr : parent;
    if (!(style & WS_CHILD)) return nullptr;  // siblings are known among children only
    // Siblings stand in creation order, which SetWindowPos does not alter. With siblings A, B, C,
    // the next of B is C and the previous is A; the next of C and the previous of A are null.
    auto siblings = childrenOf(parent);
    auto at = std::find(siblings.begin(), siblings.end(), window);
    switch (command) {
        case GW_HWNDFIRST:
            return siblings.front();
        case GW_HWNDLAST:
            return siblings.back();
        case GW_HWNDNEXT:
            return at + 1 < siblings.end() ? *(at + 1) : nullptr;
        case GW_HWNDPREV:
            return at > siblings.begin() ? *(at - 1) : nullptr;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
    }
}

BOOL IsChild(HWND parent, HWND window) {
    for (HWND h = window; h;) {
        HWND up = nullptr;
        DWORD style = 0;
        if (!withWindow(h, [&](Window& w) { up = w.parent, style = w.style; })) return FALSE;
        // Each link on the way up must be a child link, so a popup owned by parent, or anything
        // inside that popup, is not counted.
        if (!(style & WS_CHILD)) return FALSE;
        if (up == parent) return TRUE;
        h = up;
    }
    return FALSE;
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC callback, LPARAM param) {
    // Depth first, each child before its own children, in creation order.
    std::vector<HWND> pending = childrenOf(parent);
    // The stack is popped from the back, so lists go in reversed. If the parent has A and B, and A
    // has A1 and A2, the stack goes from B, A to B, A2, A1, and the visits are A, A1, A2, B.
    std::reverse(pending.begin(), pending.end());
    while (!pending.empty()) {
        HWND h = pending.back();
        pending.pop_back();
        // An earlier callback may have destroyed this window while it waited on the stack.
        if (!IsWindow(h)) continue;
        if (!callback(h, param)) return FALSE;
        // Read after the callback, so children it has just created under h are visited too.
        auto below = childrenOf(h);
        pending.insert(pending.end(), below.rbegin(), below.rend());
    }
    return TRUE;
}

// Looks at direct children only; when several share an identifier, the one created first is
// returned.
HWND GetDlgItem(HWND dialog, int id) {
    for (HWND child : childrenOf(dialog)) {
        LONG_PTR childId = 0;
        withWindow(child, [&](Window& w) { childId = w.id; });
        if (static_cast<int>(childId) == id) return child;
    }
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
}

int GetDlgCtrlID(HWND window) {
    LONG_PTR id = 0;
    withWindow(window, [&](Window& w) { id = w.id; });
    return static_cast<int>(id);
}

LONG_PTR GetWindowLongPtrA(HWND window, int index) {
    LONG_PTR value = 0;
    // Stays true for an unknown window, so that the window handle error set by withWindow is not
    // overwritten below. Since 0 can also be a stored value and success leaves the last error
    // alone, a caller must clear the error beforehand to tell the two apart.
    bool valid = true;
    withWindow(window, [&](Window& w) {
        switch (index) {
            case GWLP_WNDPROC:
                value = reinterpret_cast<LONG_PTR>(w.proc);
                break;
            case GWLP_HINSTANCE:
                value = reinterpret_cast<LONG_PTR>(w.instance);
                break;
            case GWLP_HWNDPARENT:
                value = reinterpret_cast<LONG_PTR>(w.parent);
                break;
            case GWLP_ID:
                value = w.id;
                break;
            case GWL_STYLE:
                value = static_cast<LONG_PTR>(w.style);
                break;
            case GWL_EXSTYLE:
                value = static_cast<LONG_PTR>(w.exStyle);
                break;
            case GWLP_USERDATA:
                value = w.userData;
                break;
            default:
                // The whole value must fit: with 16 extra bytes and an 8-byte LONG_PTR, index 8
                // passes and 9 fails. The sign is tested first because -1 cast to size_t plus 8
                // would wrap round to 7 and pass.
                if (index < 0 || static_cast<size_t>(index) + sizeof value > w.extra.size()) {
                    valid = false;
                    break;
                }
                // Copied bytewise because index need not be a multiple of the value's alignment.
                std::memcpy(&value, w.extra.data() + index, sizeof value);
        }
    });
    if (!valid) SetLastError(ERROR_INVALID_PARAMETER);  // ERROR_INVALID_INDEX on Windows
    return value;
}

// GWLP_HWNDPARENT can be read but not set: it has no case here, so it reaches the default branch
// and fails as a negative index.
LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value) {
    LONG_PTR previous = 0;
    bool valid = true;
    withWindow(window, [&](Window& w) {
        switch (index) {
            case GWLP_WNDPROC:
                previous = reinterpret_cast<LONG_PTR>(w.proc);
                // A null procedure is ignored, though the current one is still returned.
                if (value) w.proc = reinterpret_cast<WNDPROC>(value);
                break;
            case GWLP_HINSTANCE:
                previous = reinterpret_cast<LONG_PTR>(w.instance);
                w.instance = reinterpret_cast<HINSTANCE>(value);
                break;
            case GWLP_ID:
                previous = w.id;
                w.id = value;
                break;
            case GWL_STYLE:
                previous = static_cast<LONG_PTR>(w.style);
                // Stores the bits without sending WM_ENABLE or WM_SHOWWINDOW, unlike EnableWindow
                // and ShowWindow. Changing WS_CHILD also changes whether the parent field is read
                // as parent or owner.
                w.style = static_cast<DWORD>(value);
                break;
            case GWL_EXSTYLE:
                previous = static_cast<LONG_PTR>(w.exStyle);
                w.exStyle = static_cast<DWORD>(value);
                break;
            case GWLP_USERDATA:
                previous = w.userData;
                w.userData = value;
                break;
            default:
                if (index < 0 || static_cast<size_t>(index) + sizeof value > w.extra.size()) {
                    valid = false;
                    break;
                }
                std::memcpy(&previous, w.extra.data() + index, sizeof previous);
                std::memcpy(w.extra.data() + index, &value, sizeof value);
        }
    });
    if (!valid) SetLastError(ERROR_INVALID_PARAMETER);
    return previous;
}

// Meant for values that fit a LONG, such as styles; wider ones, such as pointers, lose their upper
// bits.
LONG GetWindowLongA(HWND window, int index) {
    return static_cast<LONG>(GetWindowLongPtrA(window, index));
}

LONG SetWindowLongA(HWND window, int index, LONG value) {
    return static_cast<LONG>(SetWindowLongPtrA(window, index, value));
}

// Calls proc directly on the calling thread, typically with the previous procedure that
// SetWindowLongPtrA returned when the window was subclassed.
LRESULT CallWindowProcA(WNDPROC proc, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return proc ? proc(window, message, wParam, lParam) : 0;
}

BOOL EnableWindow(HWND window, BOOL enable) {
    DWORD before = 0;
    if (!withWindow(window, [&](Window& w) {
            before = w.style;
            if (enable)
                w.style &= ~WS_DISABLED;
            else
                w.style |= WS_DISABLED;
        }))
        return FALSE;
    bool wasDisabled = before & WS_DISABLED;
    // No message when nothing changes: disabling a disabled window compares true with true and
    // returns TRUE at once.
    if (wasDisabled == !enable) return wasDisabled ? TRUE : FALSE;
    SendMessageA(window, WM_ENABLE, enable ? TRUE : FALSE, 0);  // on the window's own thread
    return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND window) {
    // Starting as disabled makes an unknown window report FALSE. Only the window's own bit counts;
    // a disabled parent is not considered.
    DWORD style = WS_DISABLED;
    withWindow(window, [&](Window& w) { style = w.style; });
    return (style & WS_DISABLED) ? FALSE : TRUE;
}

BOOL ShowWindow(HWND window, int command) {
    DWORD before = 0;
    // Every command but SW_HIDE just sets the visible bit; no minimized or restored state is kept.
    bool show = command != SW_HIDE;
    if (!withWindow(window, [&](Window& w) {
            before = w.style;
            if (show)
                w.style |= WS_VISIBLE;
            else
                w.style &= ~WS_VISIBLE;
        }))
        return FALSE;
    bool wasVisible = before & WS_VISIBLE;
    // Sent only on a real change and after the style is updated, so a handler that asks already
    // sees the new state.
    if (wasVisible != show) SendMessageA(window, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    return wasVisible ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND window) {
    for (HWND h = window; h;) {
        DWORD style = 0;
        HWND up = nullptr;
        if (!withWindow(h, [&](Window& w) { style = w.style, up = w.parent; })) return FALSE;
        if (!(style & WS_VISIBLE)) return FALSE;
        // A top-level window ends the walk, so a hidden owner does not hide its popup.
        if (!(style & WS_CHILD)) return TRUE;
        h = up;
    }
    // Reached for a null handle or for a child without a parent.
    return FALSE;
}

BOOL SetPropA(HWND window, LPCSTR name, HANDLE data) {
    if (!name) return FALSE;
    // An existing entry under the same key is replaced, and its old handle is neither closed nor
    // returned.
    return withWindow(window, [&](Window& w) { w.props[propKey(name)] = data; }) ? TRUE : FALSE;
}

HANDLE GetPropA(HWND window, LPCSTR name) {
    HANDLE data = nullptr;
    if (name)
        withWindow(window, [&](Window& w) {
            auto it = w.props.find(propKey(name));
            if (it != w.props.end()) data = it->second;
        });
    return data;
}

// Hands the stored handle back without closing it; null if there was no such property.
HANDLE RemovePropA(HWND window, LPCSTR name) {
    HANDLE data = nullptr;
    if (name)
        withWindow(window, [&](Window& w) {
            auto it = w.props.find(propKey(name));
            if (it == w.props.end()) return;
            data = it->second;
            w.props.erase(it);
        });
    return data;
}

BOOL SetWindowPos(HWND window, HWND, int x, int y, int width, int height, UINT flags) {
    bool moved = false, sized = false;
    if (!withWindow(window, [&](Window& w) {
            RECT r = w.rect;
            if (!(flags & SWP_NOMOVE)) {
                moved = r.left != x || r.top != y;
                w.rect.left = x;
                w.rect.top = y;
            }
            // Without a resize the old extent is kept, so right and bottom follow the move: {10,
            // 10, 110, 60} moved to (20, 30) becomes {20, 30, 120, 80}. A negative width or height
            // counts as 0.
            LONG cx = (flags & SWP_NOSIZE) ? r.right - r.left : std::max(width, 0);
            LONG cy = (flags & SWP_NOSIZE) ? r.bottom - r.top : std::max(height, 0);
            sized = cx != r.right - r.left || cy != r.bottom - r.top;
            w.rect.right = w.rect.left + cx;
            w.rect.bottom = w.rect.top + cy;
        }))
        return FALSE;
    RECT r;
    GetClientRect(window, &r);
    // Messages go out after the lock is released, so handlers may call back into these functions.
    // MAKELONG keeps 16 bits of each part, x in the low word: (20, 30) gives 30 * 65536 + 20 =
    // 1966100.
    if (moved) SendMessageA(window, WM_MOVE, 0, MAKELONG(x, y));
    if (sized) SendMessageA(window, WM_SIZE, 0, MAKELONG(r.right, r.bottom));
    if (flags & SWP_SHOWWINDOW) ShowWindow(window, SW_SHOWNA);
    // Comes last, so a call with both the show and hide flags leaves the window hidden.
    if (flags & SWP_HIDEWINDOW) ShowWindow(window, SW_HIDE);
    return TRUE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL) {
    return SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL GetWindowRect(HWND window, LPRECT rect) {
    if (!rect) return FALSE;
    RECT r{};
    HWND up = nullptr;
    DWORD style = 0;
    if (!withWindow(window, [&](Window& w) { r = w.rect, up = w.parent, style = w.style; }))
        return FALSE;
    // There is no frame: a child's client origin is its parent's plus its position.
    while ((style & WS_CHILD) && up) {
        RECT p{};
        HWND next = nullptr;
        if (!withWindow(up, [&](Window& w) { p = w.rect, next = w.parent, style = w.style; }))
            break;
        // Each level adds its parent's position. A 50 by 20 button at (5, 5) in a panel at (10,
        // 20) in a window at (100, 100) goes from {5, 5, 55, 25} to {15, 25, 65, 45} to {115, 125,
        // 165, 145}.
        r.left += p.left, r.right += p.left, r.top += p.top, r.bottom += p.top;
        up = next;
    }
    *rect = r;
    return TRUE;
}

BOOL GetClientRect(HWND window, LPRECT rect) {
    if (!rect) return FALSE;
    RECT r{};
    // The caller's rect is written only on success. As windows have no frame, the client size
    // equals the window's size.
    if (!withWindow(window, [&](Window& w) { r = w.rect; })) return FALSE;
    *rect = RECT{0, 0, r.right - r.left, r.bottom - r.top};
    return TRUE;
}

}  // extern "C"
