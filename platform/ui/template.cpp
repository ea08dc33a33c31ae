// The dialog template form: parsing the text of a template into controls in dialog units.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ui/internal.h"
#include "win/errors.h"
#include "win/module.h"

namespace winui {
namespace {

// Turns the text of a dialog template, one line for the dialog and then one per control, into
// styles, positions and texts. loadDialogTemplate finds the text of a resource and passes it to
// parseDialogTemplate, which handles each line in a callback run by detail::forEachLine. The
// tables map a control line's first word to a kind and base style, and later words to style bits.
// The dialog line has to come first, because controls are checked against its size. Parsing stops
// at the first bad line, whose message gains the line number and then the resource name.
struct KindWord {
    const char* word;
    Kind kind;
    DWORD style;
};
// Base styles only: the parser adds WS_CHILD and WS_VISIBLE to a control. A radio button gets no
// tab stop here, so its line has to say "tabstop" where one is wanted.
const KindWord kKinds[] = {
    {"static", Kind::Static, SS_LEFT},
    {"edit", Kind::Edit, ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
    {"button", Kind::Button, BS_PUSHBUTTON | WS_TABSTOP},
    {"default", Kind::Button, BS_DEFPUSHBUTTON | WS_TABSTOP},
    {"checkbox", Kind::CheckBox, BS_AUTOCHECKBOX | WS_TABSTOP},
    {"radio", Kind::RadioButton, BS_AUTORADIOBUTTON},
    {"group", Kind::GroupBox, BS_GROUPBOX},
    {"combo", Kind::ComboBox, CBS_DROPDOWNLIST | WS_TABSTOP},
    {"listbox", Kind::ListBox, WS_BORDER | WS_TABSTOP},
    {"listview", Kind::ListView, LVS_REPORT | WS_BORDER | WS_TABSTOP},
    {"progress", Kind::Progress, 0},
    {"updown", Kind::UpDown, 0},
};

// The clear bits are removed before the set bits are added, so a word can replace a choice as well
// as add to it.
struct FlagWord {
    const char* word;
    DWORD set;
    DWORD clear;
};
// Tried before the table of the kind, on the dialog line too, so a word listed here would hide the
// same word in a kind's table.
const FlagWord kCommonFlags[] = {
    {"hidden", 0, WS_VISIBLE}, {"disabled", WS_DISABLED, 0}, {"tabstop", WS_TABSTOP, 0},
    {"notab", 0, WS_TABSTOP},  {"group", WS_GROUP, 0},
};
// "popup" and "child" each clear the other's bit, so the later of the two on a line wins.
const FlagWord kDialogFlags[] = {
    {"popup", WS_POPUP, WS_CHILD},  {"child", WS_CHILD, WS_POPUP}, {"caption", WS_CAPTION, 0},
    {"sysmenu", WS_SYSMENU, 0},     {"contexthelp", DS_CONTEXTHELP, 0},
    {"visible", WS_VISIBLE, 0},     {"control", DS_CONTROL, 0},    {"center", DS_CENTER, 0},
    {"setforeground", DS_SETFOREGROUND, 0}, {"modalframe", DS_MODALFRAME, 0},
};
const FlagWord kStaticFlags[] = {{"center", SS_CENTER, 0}, {"right", SS_RIGHT, 0},
                                 {"notify", SS_NOTIFY, 0}};
const FlagWord kEditFlags[] = {{"password", ES_PASSWORD, 0},   {"number", ES_NUMBER, 0},
                               {"readonly", ES_READONLY, 0},   {"multiline", ES_MULTILINE, 0},
                               {"right", ES_RIGHT, 0},         {"center", ES_CENTER, 0}};
// CBS_DROPDOWNLIST (3) includes the bit of CBS_DROPDOWN (2), so "editable" has to clear 3 before
// it sets 2; adding bits alone would leave the list style in place.
const FlagWord kComboFlags[] = {{"editable", CBS_DROPDOWN, CBS_DROPDOWNLIST},
                                {"sort", CBS_SORT, 0}};
const FlagWord kListFlags[] = {{"sort", LBS_SORT, 0}, {"notify", LBS_NOTIFY, 0}};
const FlagWord kListViewFlags[] = {{"report", LVS_REPORT, 0},
                                   {"singlesel", LVS_SINGLESEL, 0},
                                   {"ownerdraw", LVS_OWNERDRAWFIXED, 0},
                                   {"showselalways", LVS_SHOWSELALWAYS, 0}};
const FlagWord kUpDownFlags[] = {{"autobuddy", UDS_AUTOBUDDY, 0},
                                 {"setbuddyint", UDS_SETBUDDYINT, 0},
                                 {"arrowkeys", UDS_ARROWKEYS, 0},
                                 {"nothousands", UDS_NOTHOUSANDS, 0},
                                 {"alignright", UDS_ALIGNRIGHT, 0}};

// Taking the table by reference keeps its length N, which the range loop needs. An unknown word
// returns false and leaves the style as it was.
template <size_t N>
bool applyFlag(const FlagWord (&table)[N], const std::string& word, DWORD& style) {
    for (auto& f : table)
        if (word == f.word) {
            style = (style & ~f.clear) | f.set;
            return true;
        }
    return false;
}

// Kinds without a table, such as buttons and progress bars, take just the common flags; false
// makes the parser report the word as unknown.
bool applyKindFlag(Kind kind, const std::string& word, DWORD& style) {
    switch (kind) {
        case Kind::Dialog:
            return applyFlag(kDialogFlags, word, style);
        case Kind::Static:
            return applyFlag(kStaticFlags, word, style);
        case Kind::Edit:
            return applyFlag(kEditFlags, word, style);
        case Kind::ComboBox:
            return applyFlag(kComboFlags, word, style);
        case Kind::ListBox:
            return applyFlag(kListFlags, word, style);
        case Kind::ListView:
            return applyFlag(kListViewFlags, word, style);
        case Kind::UpDown:
            return applyFlag(kUpDownFlags, word, style);
        default:
            return false;
    }
}

}  // namespace

namespace detail {

// Splits a line into words; a quoted text is one word that keeps its quote as the first byte.
bool splitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
    size_t i = 0;
    while (i < line.size()) {
        if (std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
            continue;
        }
        // A comment starts only where a word could start, so a "#" inside a bare or quoted word
        // stays part of it.
        if (line[i] == '#') break;
        if (line[i] == '"') {
            // The kept quote tells a text from a flag later on. It also means that no word is
            // empty: "" becomes a single quote byte, so callers may read word[0].
            std::string word = "\"";
            for (++i;; ++i) {
                if (i >= line.size()) {
                    error = "unterminated text";
                    return false;
                }
                // A backslash takes the next character literally, whatever it is: \" gives a quote
                // and \n gives the letter n.
                if (line[i] == '\\' && i + 1 < line.size()) {
                    word += line[++i];
                    continue;
                }
                if (line[i] == '"') break;
                word += line[i];
            }
            ++i;
            words.push_back(word);
            continue;
        }
        size_t end = i;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
        words.push_back(line.substr(i, end - i));
        i = end;
    }
    return true;
}

// Accepts an optional minus and one to six decimal digits. The digit limit keeps std::stoi from
// throwing on overflow and leaves room to add two such numbers in an int; "+5", "-" and "1234567"
// are refused.
bool parseNumber(const std::string& word, int& out) {
    if (word.empty()) return false;
    size_t i = word[0] == '-' ? 1 : 0;
    if (i == word.size() || word.size() - i > 6) return false;
    for (size_t k = i; k < word.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(word[k]))) return false;
    out = std::stoi(word);
    return true;
}

// A text word: a quoted literal or @N, string N of the library.
bool resolveText(const std::string& word, HINSTANCE strings, std::string& out, std::string& error) {
    if (word[0] == '"') {
        out = word.substr(1);
        return true;
    }
    int id;
    if (!parseNumber(word.substr(1), id) || id < 0) {
        error = "bad string reference \"" + word + "\"";
        return false;
    }
    char buffer[1024];
    // LoadStringA returns 0 both for a missing string and for an empty one. Clearing the last
    // error first lets the test below accept an empty string and refuse a missing one.
    SetLastError(ERROR_SUCCESS);
    if (LoadStringA(strings, static_cast<UINT>(id), buffer, sizeof buffer) == 0 &&
        GetLastError() != ERROR_SUCCESS) {
        error = "string " + std::to_string(id) + " is not in the library";
        return false;
    }
    out = buffer;
    return true;
}

// Takes a resource name in either numeric form: an integer packed into the pointer, or text such
// as "#101", which gives 101. A null name counts as the packed integer 0 and is reported as valid.
UINT resourceIdOf(LPCSTR name, bool& valid) {
    valid = true;
    if (IS_INTRESOURCE(name)) return static_cast<UINT>(reinterpret_cast<ULONG_PTR>(name));
    if (name && name[0] == '#') return static_cast<UINT>(std::strtoul(name + 1, nullptr, 10));
    valid = false;  // our resources are numbered
    return 0;
}

bool forEachLine(const std::string& text, std::string& error,
                 const std::function<bool(const std::vector<std::string>&, std::string&)>& line) {
    std::istringstream lines(text);
    std::string content, why;
    for (int number = 1; std::getline(lines, content); ++number) {
        std::vector<std::string> words;
        if (!splitWords(content, words, why) || (!words.empty() && !line(words, why))) {
            error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
    }
    return true;
}

// Builds the label for messages, such as "dialog 101 of " and the module's file name without its
// folders. The buffer starts empty, so the label simply ends after "of " if no module name is
// written.
std::string resourceName(HINSTANCE instance, const char* what, UINT id) {
    char module[MAX_PATH] = "";
    GetModuleFileNameA(instance, module, sizeof module);
    const char* base = module;
    for (const char* p = module; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return std::string(what) + " " + std::to_string(id) + " of " + base;
}

}  // namespace detail

namespace {

using detail::parseNumber;
using detail::resolveText;
using detail::splitWords;

// Accepts the three named buttons or a number from -1 to 0xFFFF. The identifier -1 marks a control
// that needs none of its own and is exempt from the duplicate check.
bool parseId(const std::string& word, int& out) {
    if (word == "ok") return out = IDOK, true;
    if (word == "cancel") return out = IDCANCEL, true;
    if (word == "help") return out = IDHELP, true;
    return parseNumber(word, out) && out >= -1 && out <= 0xFFFF;
}

}  // namespace

bool parseDialogTemplate(const std::string& text, HINSTANCE strings, DialogTemplate& out,
                         std::string& error) {
    // Clears what an earlier call left. After a failure the caller may find the lines parsed so
    // far in out, so its content counts only when the result is true.
    out = DialogTemplate{};
    bool haveDialog = false;
    bool parsed = detail::forEachLine(text, error, [&](const std::vector<std::string>& words,
                                                       std::string& problem) {
        auto fail = [&](const std::string& why) {
            problem = why;
            return false;
        };
        std::string why;
        bool isDialog = words[0] == "dialog";
        // Equal values are the two wrong cases: both true is a second dialog line, both false is a
        // control before any dialog line.
        if (isDialog == haveDialog)
            return fail(isDialog ? "a second dialog line" : "the first line must be the dialog");
        ControlTemplate c{};
        size_t at = 1;
        if (isDialog) {
            c.kind = Kind::Dialog;
            c.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE;
        } else {
            const KindWord* kind = nullptr;
            for (auto& k : kKinds)
                if (words[0] == k.word) kind = &k;
            if (!kind) return fail("unknown control kind \"" + words[0] + "\"");
            c.kind = kind->kind;
            c.style = kind->style | WS_CHILD | WS_VISIBLE;
            if (words.size() < 2 || !parseId(words[1], c.id))
                return fail("a " + words[0] + " needs an identifier");
            at = 2;
        }
        // The numbers follow the kind on a dialog line and the identifier on a control line, which
        // is why at starts at 1 or 2.
        int pos[4];
        for (int k = 0; k < 4; ++k, ++at)
            if (at >= words.size() || !parseNumber(words[at], pos[k]))
                return fail("expected four numbers: x, y, width and height");
        if (pos[2] < 0 || pos[3] < 0) return fail("a negative width or height");
        // Width and height become right and bottom edges: "10 20 50 14" gives left 10, top 20,
        // right 60, bottom 34.
        c.rect = RECT{pos[0], pos[1], pos[0] + pos[2], pos[1] + pos[3]};
        bool haveText = false;
        for (; at < words.size(); ++at) {
            const std::string& w = words[at];
            if (w[0] == '"' || w[0] == '@') {
                if (haveText) return fail("a second text");
                if (!resolveText(w, strings, c.text, why)) return fail(why);
                haveText = true;
            } else if (w.rfind("limit=", 0) == 0 && c.kind == Kind::Edit) {
                // The six characters of "limit=" are cut off before parsing. On a kind other than
                // an edit the word falls through to the flag tables and is refused there.
                if (!parseNumber(w.substr(6), c.limit) || c.limit < 0)
                    return fail("bad limit \"" + w + "\"");
            } else if (!applyFlag(kCommonFlags, w, c.style) && !applyKindFlag(c.kind, w, c.style)) {
                return fail("unknown flag \"" + w + "\" for a " + (isDialog ? "dialog" : words[0]));
            }
        }
        if (isDialog) {
            if (!(c.style & WS_CHILD)) c.style |= WS_POPUP;
            // The item count stays 0 here, since the controls are not known yet; it is filled in
            // after the last line.
            out.header = DLGTEMPLATE{c.style, 0, 0, static_cast<short>(pos[0]),
                                     static_cast<short>(pos[1]), static_cast<short>(pos[2]),
                                     static_cast<short>(pos[3])};
            out.caption = c.text;
            haveDialog = true;
            return true;
        }
        // Control coordinates are relative to the dialog. Touching the right or bottom edge is
        // allowed: with a width of 200, a right edge of 200 passes and 201 fails.
        if (c.rect.left < 0 || c.rect.top < 0 || c.rect.right > out.header.cx ||
            c.rect.bottom > out.header.cy)
            return fail("control " + std::to_string(c.id) + " lies outside the dialog");
        for (auto& other : out.controls)
            if (c.id != -1 && other.id == c.id)
                return fail("identifier " + std::to_string(c.id) + " is used twice");
        out.controls.push_back(c);
        return true;
    });
    if (!parsed) return false;
    if (!haveDialog) {
        error = "the template is empty";
        return false;
    }
    // Has to wait until the lines are parsed, so that the count matches the controls collected.
    out.header.cdit = static_cast<WORD>(out.controls.size());
    return true;
}

bool loadDialogTemplate(HINSTANCE instance, UINT id, DialogTemplate& out, std::string& error) {
    const char* text = winplat::findDialogTemplate(instance, id);
    // Built before the lookup is tested because both failure messages below begin with it.
    std::string where = detail::resourceName(instance, "dialog", id);
    if (!text) {
        error = where + ": no such template";
        return false;
    }
    // The same module supplies the template and the strings that its @N words refer to.
    if (!parseDialogTemplate(text, instance, out, error)) {
        error = where + ": " + error;
        return false;
    }
    // Set after parsing, because parseDialogTemplate resets the whole of out at its start.
    out.id = id;
    return true;
}

}  // namespace winui
