// The model's records, its observers, the user at the process and the views renderers read.
#include <algorithm>
#include <atomic>
#include <map>

#include "ui/internal.h"

namespace winui {
namespace detail {
namespace {

// Keeps the process-wide table from window handles to model records, together with the observer
// list, behind one recursive mutex. Windows enter and leave through addNode and removeNode, and
// the notify functions pass changes on to the observers. On the reading side, describe copies a
// dialog and its children into plain views that stay usable after the lock is released. The seated
// user is held apart from the table in an atomic, and seating one also redirects desktop prompts
// to the model's message boxes.
struct Registry {
    std::recursive_mutex lock;
    std::map<HWND, std::shared_ptr<Node>> nodes;
    std::vector<Observer*> observers;
};

Registry& registry() {
    // Allocated once and never freed, so the table and its mutex stay usable while static objects
    // are destroyed at exit.
    static auto* r = new Registry;
    return *r;
}

}  // namespace

// Returns a copy, so the notify functions call observers without holding the lock themselves, and
// an observer may add or remove observers in its callback without disturbing the loop.
std::vector<Observer*> observers() {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    return r.observers;
}

// The same mutex guards the table and the fields of the nodes. It has to be recursive: describe
// holds it while calling nodeOf, which locks it again.
std::recursive_mutex& modelLock() {
    return registry().lock;
}

// The shared pointer keeps a record alive even if removeNode drops it meanwhile; reading its
// changing fields still calls for modelLock. An unknown handle gives null.
std::shared_ptr<Node> nodeOf(HWND window) {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.nodes.find(window);
    return it == r.nodes.end() ? nullptr : it->second;
}

void addNode(HWND window, std::shared_ptr<Node> node) {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    r.nodes[window] = std::move(node);
}

void removeNode(HWND window) {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    r.nodes.erase(window);
}

void notifyOpened(HWND dialog) {
    for (Observer* o : observers()) o->opened(dialog);
}
void notifyChanged(HWND window) {
    for (Observer* o : observers()) o->changed(window);
}
void notifyClosed(HWND dialog) {
    for (Observer* o : observers()) o->closed(dialog);
}

}  // namespace detail

using namespace detail;

Observer::~Observer() = default;
User::~User() = default;

void addObserver(Observer* observer) {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    r.observers.push_back(observer);
}

void removeObserver(Observer* observer) {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    // Drops every registration of this pointer, so one call undoes repeated adds.
    std::erase(r.observers, observer);
}

namespace {
std::atomic<User*> seatedUser{nullptr};
}

void setUser(User* user) {
    seatedUser = user;
    if (user)
        winplat::setDesktopPromptHandler(
            [](HWND owner, const std::string& caption, const std::string& text, UINT type) {
                return messageBox(owner, caption, text, type);
            });
    else
        winplat::setDesktopPromptHandler(nullptr);
}

User* currentUser() {
    return seatedUser;
}

const char* kindName(Kind kind) {
    // Indexed by the enum's value, so the order must match Kind exactly; a new kind needs its name
    // at the same place.
    static const char* const names[] = {"dialog", "static",   "edit",     "button", "checkbox",
                                        "radio",  "group",    "combo",    "listbox",
                                        "listview", "progress", "updown", "tab"};
    return names[static_cast<int>(kind)];
}

// The caller holds modelLock, since the node's fields are copied here. Text, style and the
// enabled, visible and focus states come from the window itself, and text beyond 4095 characters
// is cut.
static ControlView viewOf(HWND window, const Node& n) {
    ControlView v;
    v.window = window;
    v.kind = n.kind;
    v.id = n.id;
    v.rect = n.dlu;
    v.style = static_cast<DWORD>(GetWindowLongPtrA(window, GWL_STYLE));
    char text[4096];
    GetWindowTextA(window, text, sizeof text);
    v.text = text;
    v.enabled = IsWindowEnabled(window);
    v.visible = IsWindowVisible(window);
    v.focused = GetFocus() == window;
    v.check = n.check;
    v.defaultButton = n.defaultButton;
    v.limit = n.limit;
    v.items = n.items;
    v.selection = n.selection;
    v.columns = n.columns;
    v.rows = n.rows;
    v.low = n.low;
    v.high = n.high;
    v.position = n.position;
    v.buddy = n.buddy;
    return v;
}

DialogView describe(HWND dialog) {
    DialogView d;
    auto n = nodeOf(dialog);
    // Anything but a dialog of the model yields a default view, recognisable by its null window.
    if (!n || n->kind != Kind::Dialog) return d;
    d.window = dialog;
    std::lock_guard guard(modelLock());
    d.templateId = n->templateId;
    char caption[1024];
    GetWindowTextA(dialog, caption, sizeof caption);
    d.caption = caption;
    d.rect = n->dlu;
    d.style = static_cast<DWORD>(GetWindowLongPtrA(dialog, GWL_STYLE));
    d.modal = n->modal;
    d.messageBox = n->messageBoxType != 0;
    d.messageBoxType = n->messageBoxType & ~Node::kMessageBoxFlag;
    d.enabled = IsWindowEnabled(dialog);
    d.visible = IsWindowVisible(dialog);
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        auto c = nodeOf(child);
        // Child windows without a model record are left out of the view.
        if (!c) continue;
        // A child dialog is a page and is described recursively, which takes the lock again on
        // this thread.
        if (c->kind == Kind::Dialog)
            d.pages.push_back(describe(child));
        else
            d.controls.push_back(viewOf(child, *c));
    }
    return d;
}

std::vector<HWND> openDialogs() {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    std::vector<HWND> out;
    // Pages carry WS_CHILD and are filtered out here; they are reached through the view of their
    // parent.
    for (auto& [h, n] : r.nodes)
        if (n->kind == Kind::Dialog && !(GetWindowLongPtrA(h, GWL_STYLE) & WS_CHILD))
            out.push_back(h);
    return out;
}

HWND findControl(HWND dialog, int id) {
    struct Search {
        int id;
        HWND visible = nullptr, any = nullptr;
    } search{id};
    // EnumChildWindows also visits descendants, so controls on pages are found without a recursive
    // search here.
    EnumChildWindows(
        dialog,
        [](HWND h, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            // A dialog whose own id matches is passed over, but returning TRUE lets the
            // enumeration go on to its controls.
            if (GetDlgCtrlID(h) != s->id || (nodeOf(h) && nodeOf(h)->kind == Kind::Dialog))
                return TRUE;
            if (!s->any) s->any = h;
            // IsWindowVisible also takes the parents into account, so with id 5 on both a hidden
            // and a shown page, the shown one wins and ends the search. If none is visible, the
            // first match is returned.
            if (IsWindowVisible(h)) {
                s->visible = h;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.visible ? search.visible : search.any;
}

}  // namespace winui
