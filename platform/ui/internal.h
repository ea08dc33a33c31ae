// What the files of the dialog manager share: the model's records and the calls between them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ui/commctrl.h"
#include "ui/model.h"

namespace winui::detail {

// The model record of one window the dialog manager made (a dialog or a control).
struct Node {
    Kind kind = Kind::Static;
    int id = 0;
    RECT dlu{};
    // Dialogs.
    UINT templateId = 0;
    bool modal = false;
    bool ended = false;
    INT_PTR result = 0;
    bool ownerDisabled = false;  // a modal dialog disabled its owner and enables it again
    UINT messageBoxType = 0;  // a message box: its MB_ type, with kMessageBoxFlag set
    static constexpr UINT kMessageBoxFlag = 0x80000000u;
    // Controls.
    int check = BST_UNCHECKED;
    bool defaultButton = false;
    int limit = 0;
    std::vector<std::string> items;
    std::vector<LPARAM> itemData;
    int selection = -1;
    std::vector<ListColumn> columns;
    std::vector<ListRow> rows;
    int low = 0, high = 100, position = 0, step = 10;
    HWND buddy = nullptr;
};

std::recursive_mutex& modelLock();
std::shared_ptr<Node> nodeOf(HWND window);
void addNode(HWND window, std::shared_ptr<Node> node);
void removeNode(HWND window);
std::vector<Observer*> observers();
void notifyOpened(HWND dialog);
void notifyChanged(HWND window);
void notifyClosed(HWND dialog);

// Dialog units to pixels: a fixed base of 6 by 12 pixels per 4 by 8 units.
inline LONG unitsToPixelsX(LONG x) {
    return x * 6 / 4;
}
inline LONG unitsToPixelsY(LONG y) {
    return y * 12 / 8;
}

// WM_SETTEXT as DefWindowProcA does it, told to the observers.
LRESULT setTextAndTell(HWND window, LPARAM text);
void registerClasses();
const char* classNameOf(Kind kind);
HWND createDialog(HINSTANCE instance, const DialogTemplate& t, HWND parent, DLGPROC proc,
                  LPARAM param, bool modal);
INT_PTR runModal(HWND dialog);
void setDialogError(const std::string& error);
// WM_COMMAND from a control to its parent.
void commandToParent(HWND control, WORD code);
// WM_NOTIFY from a control to its parent; `header` is filled in.
LRESULT notifyParent(HWND control, UINT code, NMHDR* header);
INT_PTR runModalTemplate(HINSTANCE instance, const DialogTemplate& t, HWND parent, DLGPROC proc,
                         LPARAM param);
int messageBox(HWND owner, const std::string& caption, const std::string& text, UINT type);
bool sheetSelectPage(HWND sheet, int index);

// The template text forms: words of a line (a quoted text keeps its quote as the first byte),
// numbers, and texts ("quoted" or @N, string N of `strings`).
bool splitWords(const std::string& line, std::vector<std::string>& words, std::string& error);
bool parseNumber(const std::string& word, int& out);
bool resolveText(const std::string& word, HINSTANCE strings, std::string& out, std::string& error);
// Calls `line` with the words of each line that has any, until it answers false; then `error`
// is "line N: " and the reason it gave.
bool forEachLine(const std::string& text, std::string& error,
                 const std::function<bool(const std::vector<std::string>&, std::string&)>& line);
// The number of a resource named by MAKEINTRESOURCE or "#N"; `valid` false for other names.
UINT resourceIdOf(LPCSTR name, bool& valid);
// "dialog 100 of Lib0409.dll": what an error names.
std::string resourceName(HINSTANCE instance, const char* what, UINT id);
bool isSheet(HWND window);

}  // namespace winui::detail
