// Property sheets: a modal dialog with a tab per page, OK, Cancel, Apply and Help, whose pages
// are asked with PSN_ notifications before the user may leave a page, apply, or cancel.
#include <map>

#include "ui/internal.h"
#include "win/errors.h"
#include "win/module.h"

// Runs property sheets as modal dialogs. PropertySheetA copies the page descriptions, loads their
// templates, lays out a frame around the largest page and runs it with sheetProc. The state is a
// Sheet on that call's stack, which sheets() maps from the frame's window between WM_INITDIALOG
// and WM_DESTROY, so that messages and the helpers at the end find it by handle. Page windows are
// made on first activation, and a page not yet made gets no notifications. The pages' answers to
// PSN_ notifications decide whether activate, apply and cancel go through.
struct PropSheetPage {
    PROPSHEETPAGEA page;
};

namespace winui::detail {
namespace {

// In dialog units, like the templates they are combined with.
constexpr int kMargin = 7;
constexpr int kTabHeight = 14;
constexpr int kButtonWidth = 50, kButtonHeight = 14, kButtonGap = 4;

// One open sheet. Pages are made when first shown, as children of the sheet.
struct Sheet {
    PROPSHEETHEADERA header{};
    // These four vectors run in parallel, indexed by page number. A null entry in windows is a
    // page not shown yet.
    std::vector<PROPSHEETPAGEA> pages;
    std::vector<DialogTemplate> templates;
    std::vector<HWND> windows;
    std::vector<bool> changed;
    HWND window = nullptr;
    HWND tab = nullptr;
    // Stays -1 until the first page has been activated, so users of it as an index check the sign
    // first.
    int current = -1;
    // Set by the first successful apply and not cleared again; it makes a later Cancel report 1
    // instead of 0.
    bool applied = false;
};

std::mutex sheetsLock;
std::map<HWND, Sheet*>& sheets() {
    // Allocated once and not freed, so it outlives static destruction. Callers hold sheetsLock
    // while they use the map.
    static auto* m = new std::map<HWND, Sheet*>;
    return *m;
}

Sheet* sheetOf(HWND window) {
    // The lock covers the lookup, not the use of the result. The pointer holds as long as the
    // PropertySheetA call that owns the Sheet is running.
    std::lock_guard guard(sheetsLock);
    auto it = sheets().find(window);
    return it == sheets().end() ? nullptr : it->second;
}

std::string textOf(HINSTANCE instance, LPCSTR text) {
    if (!text) return "";
    // A value that fits in 16 bits is a string resource number, not an address, and must not be
    // read as text.
    if (!IS_INTRESOURCE(text)) return text;
    char buffer[256];
    LoadStringA(instance, static_cast<UINT>(reinterpret_cast<ULONG_PTR>(text)), buffer,
                sizeof buffer);
    return buffer;
}

LRESULT notifyPage(Sheet& sheet, size_t index, UINT code, LPARAM lParam) {
    HWND page = sheet.windows[index];
    // Zero reads as consent in every caller: leave the page, apply accepted, cancel allowed. Pages
    // the user has not visited therefore cannot block anything.
    if (!page) return 0;
    PSHNOTIFY notice{{sheet.window, 0, code}, lParam};
    return SendMessageA(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notice));
}

HWND makePage(Sheet& sheet, size_t index) {
    if (sheet.windows[index]) return sheet.windows[index];
    DialogTemplate t = sheet.templates[index];
    // Turns a template written as a standalone dialog into a child of the sheet. Without
    // WS_VISIBLE the page stays hidden until activate() shows it, and DS_CONTROL lets keyboard
    // navigation run between the page's controls and the sheet's.
    t.header.style = (t.header.style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE |
                                         DS_MODALFRAME)) |
                     WS_CHILD | DS_CONTROL;
    t.header.x = kMargin;
    t.header.y = kMargin + kTabHeight;
    // The page receives the address of its entry in sheet.pages as its init parameter, so that
    // vector must not grow once the sheet is running.
    HWND page = createDialog(sheet.pages[index].hInstance, t, sheet.window,
                             sheet.pages[index].pfnDlgProc,
                             reinterpret_cast<LPARAM>(&sheet.pages[index]), false);
    sheet.windows[index] = page;
    return page;
}

void enableApply(Sheet& sheet) {
    bool any = false;
    for (bool c : sheet.changed) any = any || c;
    // There is no such button when the sheet was made with PSH_NOAPPLYNOW.
    if (HWND apply = GetDlgItem(sheet.window, ID_APPLY_NOW)) EnableWindow(apply, any);
}

// Leaves the current page for `index`, when the current page lets go.
bool activate(Sheet& sheet, int index) {
    if (index < 0 || index >= static_cast<int>(sheet.pages.size())) return false;
    if (index == sheet.current) return true;
    // A nonzero answer keeps the user on the current page. It is asked before the new page is
    // made, so a refusal leaves everything as it was.
    if (sheet.current >= 0 && notifyPage(sheet, static_cast<size_t>(sheet.current), PSN_KILLACTIVE, 0))
        return false;
    HWND page = makePage(sheet, static_cast<size_t>(index));
    if (!page) return false;
    // Sent while the new page is still hidden, so it can fill its controls before it is seen. The
    // old page is hidden after that.
    notifyPage(sheet, static_cast<size_t>(index), PSN_SETACTIVE, 0);
    if (sheet.current >= 0 && sheet.windows[static_cast<size_t>(sheet.current)])
        ShowWindow(sheet.windows[static_cast<size_t>(sheet.current)], SW_HIDE);
    ShowWindow(page, SW_SHOW);
    sheet.current = index;
    if (auto tab = nodeOf(sheet.tab)) {
        {
            // The inner scope drops the model lock before notifyChanged() runs.
            std::lock_guard guard(modelLock());
            tab->selection = index;
        }
        notifyChanged(sheet.tab);
    }
    if (HWND first = GetNextDlgTabItem(page, nullptr, FALSE)) SetFocus(first);
    return true;
}

// Kill-active on the current page, then apply on every page made, in order; false when a page
// keeps the sheet open.
bool apply(Sheet& sheet, bool closing) {
    if (sheet.current >= 0 && notifyPage(sheet, static_cast<size_t>(sheet.current), PSN_KILLACTIVE, 0))
        return false;
    for (size_t i = 0; i < sheet.windows.size(); ++i) {
        // lParam tells the page whether the sheet is closing (OK) or staying open (Apply).
        LRESULT r = notifyPage(sheet, i, PSN_APPLY, closing ? TRUE : FALSE);
        if (r == PSNRET_INVALID) {
            // Brings the objecting page to the front, while PSNRET_INVALID_NOCHANGEPAGE below
            // leaves the view alone. Pages earlier in the order have already handled their
            // PSN_APPLY by then.
            activate(sheet, static_cast<int>(i));
            return false;
        }
        if (r == PSNRET_INVALID_NOCHANGEPAGE) return false;
    }
    sheet.applied = true;
    // Reached once no page has objected; after a refusal the changed marks stay and Apply remains
    // enabled.
    std::fill(sheet.changed.begin(), sheet.changed.end(), false);
    enableApply(sheet);
    return true;
}

void cancel(Sheet& sheet) {
    // Just the current page can veto the cancel; after that every page made is told to reset.
    if (sheet.current >= 0 && notifyPage(sheet, static_cast<size_t>(sheet.current), PSN_QUERYCANCEL, 0))
        return;
    for (size_t i = 0; i < sheet.windows.size(); ++i) notifyPage(sheet, i, PSN_RESET, FALSE);
    EndDialog(sheet.window, sheet.applied ? 1 : 0);
}

int pageIndexOf(Sheet& sheet, HWND page) {
    for (size_t i = 0; i < sheet.windows.size(); ++i)
        if (sheet.windows[i] == page) return static_cast<int>(i);
    return -1;
}

INT_PTR CALLBACK sheetProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* sheet = reinterpret_cast<Sheet*>(lParam);
        sheet->window = window;
        sheet->tab = GetDlgItem(window, ID_PSTAB);
        {
            std::lock_guard guard(sheetsLock);
            // Registered before any page is made, because a page may send PSM_ messages to the
            // sheet while it initializes, and those are looked up by window.
            sheets()[window] = sheet;
        }
        if (auto tab = nodeOf(sheet->tab)) {
            std::lock_guard guard(modelLock());
            for (size_t i = 0; i < sheet->pages.size(); ++i) {
                const PROPSHEETPAGEA& p = sheet->pages[i];
                tab->items.push_back((p.dwFlags & PSP_USETITLE) ? textOf(p.hInstance, p.pszTitle)
                                                                : sheet->templates[i].caption);
            }
        }
        if (sheet->header.dwFlags & PSH_USECALLBACK && sheet->header.pfnCallback)
            sheet->header.pfnCallback(window, PSCB_INITIALIZED, 0);
        // A start page past the end falls back to the first: with 3 pages, nStartPage 3 opens page
        // 0.
        UINT start = sheet->header.nStartPage < sheet->pages.size() ? sheet->header.nStartPage : 0;
        if (!activate(*sheet, static_cast<int>(start))) EndDialog(window, -1);
        return FALSE;  // the page has the focus
    }
    Sheet* sheet = sheetOf(window);
    // Messages that arrive before WM_INITDIALOG or after WM_DESTROY find no Sheet and get default
    // handling.
    if (!sheet) return FALSE;
    switch (message) {
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDOK:
                    if (apply(*sheet, true)) EndDialog(window, 1);
                    return TRUE;
                case IDCANCEL:
                    cancel(*sheet);
                    return TRUE;
                case ID_APPLY_NOW:
                    apply(*sheet, false);
                    return TRUE;
                case IDHELP:
                    if (sheet->current >= 0)
                        notifyPage(*sheet, static_cast<size_t>(sheet->current), PSN_HELP, 0);
                    return TRUE;
                default:
                    return FALSE;
            }
        case PSM_CHANGED:
        case PSM_UNCHANGED: {
            int i = pageIndexOf(*sheet, reinterpret_cast<HWND>(wParam));
            // A handle that belongs to no page is taken to mean the current one.
            if (i < 0) i = sheet->current;
            if (i >= 0) sheet->changed[static_cast<size_t>(i)] = message == PSM_CHANGED;
            enableApply(*sheet);
            return TRUE;
        }
        case PSM_SETCURSEL:
            // A dialog procedure's return value says whether the message was handled, so the
            // actual result travels in DWLP_MSGRESULT.
            SetWindowLongPtrA(window, DWLP_MSGRESULT, activate(*sheet, static_cast<int>(wParam)));
            return TRUE;
        case PSM_PRESSBUTTON: {
            static const std::pair<WPARAM, int> buttons[] = {{PSBTN_OK, IDOK},
                                                             {PSBTN_CANCEL, IDCANCEL},
                                                             {PSBTN_APPLYNOW, ID_APPLY_NOW},
                                                             {PSBTN_HELP, IDHELP}};
            // Pressed later, as a click would be, so that the caller's handler finishes first.
            for (auto& [button, id] : buttons)
                if (button == wParam)
                    PostMessageA(window, WM_COMMAND, static_cast<WPARAM>(id),
                                 reinterpret_cast<LPARAM>(GetDlgItem(window, id)));
            return TRUE;
        }
        case PSM_APPLY:
            SetWindowLongPtrA(window, DWLP_MSGRESULT, apply(*sheet, false));
            return TRUE;
        case PSM_QUERYSIBLINGS:
            // Pages are asked in order until one gives a nonzero answer, which becomes the
            // sender's result. Pages not made yet are skipped.
            for (HWND page : sheet->windows)
                if (page) {
                    LRESULT r = SendMessageA(page, PSM_QUERYSIBLINGS, wParam, lParam);
                    if (r) {
                        SetWindowLongPtrA(window, DWLP_MSGRESULT, r);
                        return TRUE;
                    }
                }
            return TRUE;
        case PSM_CANCELTOCLOSE:
            // Just the label changes; the button still sends IDCANCEL and goes through cancel().
            SetDlgItemTextA(window, IDCANCEL, "Close");
            return TRUE;
        case PSM_GETCURRENTPAGEHWND:
            SetWindowLongPtrA(window, DWLP_MSGRESULT,
                              sheet->current >= 0 ? reinterpret_cast<LONG_PTR>(
                                                        sheet->windows[static_cast<size_t>(sheet->current)])
                                                  : 0);
            return TRUE;
        case PSM_GETTABCONTROL:
            SetWindowLongPtrA(window, DWLP_MSGRESULT, reinterpret_cast<LONG_PTR>(sheet->tab));
            return TRUE;
        case WM_DESTROY: {
            std::lock_guard guard(sheetsLock);
            // The Sheet disappears when PropertySheetA returns, so its address must leave the map
            // with the window.
            sheets().erase(window);
            return TRUE;
        }
        default:
            return FALSE;
    }
}

}  // namespace

bool sheetSelectPage(HWND window, int index) {
    Sheet* sheet = sheetOf(window);
    return sheet && activate(*sheet, index);
}

bool isSheet(HWND window) {
    return sheetOf(window) != nullptr;
}

}  // namespace winui::detail

using namespace winui;
using namespace winui::detail;

extern "C" {

HPROPSHEETPAGE CreatePropertySheetPageA(LPCPROPSHEETPAGEA page) {
    if (!page) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Copies the structure, so the caller's may go away, but the strings it points to are not
    // copied and must stay valid. DestroyPropertySheetPage frees the handle.
    return new PropSheetPage{*page};
}

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page) {
    delete page;
    return TRUE;
}

INT_PTR PropertySheetA(const PROPSHEETHEADERA* header) {
    if (!header || header->nPages == 0 || (!header->ppsp && !header->phpage)) {
        setDialogError("a property sheet needs pages");
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    Sheet sheet;
    sheet.header = *header;
    bool haveHelp = header->dwFlags & PSH_HASHELP;
    short width = 0, height = 0;
    for (UINT i = 0; i < header->nPages; ++i) {
        PROPSHEETPAGEA p{};
        if (header->dwFlags & PSH_PROPSHEETPAGE)
            p = header->ppsp[i];
        else if (header->phpage[i])
            p = header->phpage[i]->page;
        DialogTemplate t;
        bool valid = true;
        // For a template given by name, the comma expression clears valid and yields 0. The error
        // text set next is the one reported in that case.
        UINT id = IS_INTRESOURCE(p.pszTemplate)
                      ? static_cast<UINT>(reinterpret_cast<ULONG_PTR>(p.pszTemplate))
                      : (valid = false, 0u);
        std::string error = "page " + std::to_string(i) + ": templates are numbered";
        if (!valid || !loadDialogTemplate(p.hInstance, id, t, error)) {
            setDialogError(error);
            SetLastError(ERROR_INVALID_DATA);
            return -1;
        }
        // Width and height are maximized separately: pages of 200x100 and 150x120 give an area of
        // 200x120.
        width = std::max(width, t.header.cx);
        height = std::max(height, t.header.cy);
        haveHelp = haveHelp || (p.dwFlags & PSP_HASHELP);
        sheet.pages.push_back(p);
        sheet.templates.push_back(t);
    }
    sheet.windows.assign(sheet.pages.size(), nullptr);
    sheet.changed.assign(sheet.pages.size(), false);

    // The sheet's own template: the tab strip over the largest page, buttons below it.
    int cx = width + 2 * kMargin, pageBottom = kMargin + kTabHeight + height;
    int cy = pageBottom + kMargin + kButtonHeight + kMargin;
    DialogTemplate t;
    t.header = DLGTEMPLATE{WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CONTEXTHELP |
                               WS_VISIBLE,
                           0, 0, 0, 0, static_cast<short>(cx), static_cast<short>(cy)};
    t.caption = textOf(header->hInstance, header->pszCaption);
    t.controls.push_back(ControlTemplate{Kind::Tab, ID_PSTAB,
                                         RECT{kMargin - 3, kMargin, cx - kMargin + 3, pageBottom + 3},
                                         WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, "", 0});
    struct ButtonSpec {
        int id;
        const char* text;
        DWORD extra;
    };
    std::vector<ButtonSpec> buttons{{IDOK, "OK", BS_DEFPUSHBUTTON},
                                    {IDCANCEL, "Cancel", BS_PUSHBUTTON}};
    if (!(header->dwFlags & PSH_NOAPPLYNOW))
        buttons.push_back({ID_APPLY_NOW, "&Apply", BS_PUSHBUTTON | WS_DISABLED});
    if (haveHelp) buttons.push_back({IDHELP, "Help", BS_PUSHBUTTON});
    // Aligns the row to the right margin. With cx 214 and three buttons, x starts at 214 - 7 - 3 *
    // 54 + 4 = 49, and the last button ends at 207, which is cx - 7.
    int x = cx - kMargin - static_cast<int>(buttons.size()) * (kButtonWidth + kButtonGap) + kButtonGap;
    for (auto& b : buttons) {
        t.controls.push_back(ControlTemplate{
            Kind::Button, b.id, RECT{x, pageBottom + kMargin, x + kButtonWidth, pageBottom + kMargin + kButtonHeight},
            b.extra | WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, b.text, 0});
        x += kButtonWidth + kButtonGap;
    }
    // The header's count must match the controls, so it is set after the last one is added.
    t.header.cdit = static_cast<WORD>(t.controls.size());
    if ((header->dwFlags & PSH_USECALLBACK) && header->pfnCallback)
        header->pfnCallback(nullptr, PSCB_PRECREATE, reinterpret_cast<LPARAM>(&t.header));
    // Blocks until the sheet ends, which keeps the local sheet alive for as long as sheetProc uses
    // its address.
    return runModalTemplate(header->hInstance, t, header->hwndParent, sheetProc,
                            reinterpret_cast<LPARAM>(&sheet));
}

}  // extern "C"
