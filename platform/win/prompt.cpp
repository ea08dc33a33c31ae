// The prompt service: configured answers for questions asked where nobody can see them.
#include "win/prompt.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "win/codepage.h"
#include "win/errors.h"
#include "win/registry.h"

namespace winplat {
namespace {

// One lock guards both handlers below; they are replaced and copied only while it is held, so a
// question asked on another thread sees either the old handler or the new one.
std::mutex handlerLock;
PromptHandler handler;
DesktopPromptHandler desktopHandler;

// The buttons of each kind of question, in order.
std::vector<int> buttons(UINT type) {
    // A kind that is not listed still gets one button, so the list is never empty and
    // defaultAnswer can fall back to its first entry.
    switch (type & MB_TYPEMASK) {
        case MB_OK:
            return {IDOK};
        case MB_OKCANCEL:
            return {IDOK, IDCANCEL};
        case MB_ABORTRETRYIGNORE:
            return {IDABORT, IDRETRY, IDIGNORE};
        case MB_YESNOCANCEL:
            return {IDYES, IDNO, IDCANCEL};
        case MB_YESNO:
            return {IDYES, IDNO};
        case MB_RETRYCANCEL:
            return {IDRETRY, IDCANCEL};
        default:
            return {IDCANCEL};
    }
}

// The answer the asker named for when nobody is there: its default button.
int defaultAnswer(UINT type) {
    std::vector<int> choices = buttons(type);
    // MB_YESNO | MB_DEFBUTTON2 is 0x104: masked to 0x100 and shifted it gives index 1, IDNO.
    // MB_DEFBUTTON3 on the same question gives index 2, past the two buttons, so the first one,
    // IDYES, is taken.
    size_t index = (type & MB_DEFMASK) >> 8;
    return choices[index < choices.size() ? index : 0];
}

bool allowed(UINT type, int answer) {
    std::vector<int> choices = buttons(type);
    return std::find(choices.begin(), choices.end(), answer) != choices.end();
}

int configuredAnswer(UINT type) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Portwise\\Prompts", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return defaultAnswer(type);
    char text[16] = {};
    // One byte less than the buffer is offered, so the text stays terminated even if the stored
    // value has no terminator. A value of more than 15 bytes fails the query and leads to the
    // default answer.
    DWORD size = sizeof text - 1, kind = 0;
    LSTATUS s =
        RegQueryValueExA(key, "Answer", nullptr, &kind, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (s != ERROR_SUCCESS || kind != REG_SZ) return defaultAnswer(type);
    static const std::pair<const char*, int> names[] = {
        {"ok", IDOK},         {"cancel", IDCANCEL}, {"abort", IDABORT}, {"retry", IDRETRY},
        {"ignore", IDIGNORE}, {"yes", IDYES},       {"no", IDNO}};
    // The case of the configured word does not matter. A word whose button the question lacks,
    // such as "yes" for MB_OKCANCEL, falls through to the default.
    for (auto& [name, id] : names)
        if (lstrcmpiA(text, name) == 0 && allowed(type, id)) return id;
    return defaultAnswer(type);
}

}  // namespace

PromptHandler setPromptHandler(PromptHandler next) {
    std::lock_guard guard(handlerLock);
    // The swap leaves the previous handler in the parameter, which is then returned to the caller.
    std::swap(handler, next);
    return next;
}

DesktopPromptHandler setDesktopPromptHandler(DesktopPromptHandler next) {
    std::lock_guard guard(handlerLock);
    std::swap(desktopHandler, next);
    return next;
}

}  // namespace winplat

extern "C" int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    std::string c = caption ? caption : "", t = text ? text : "";
    winplat::PromptHandler h;
    winplat::DesktopPromptHandler desktop;
    {
        // The handlers are copied and the lock released before either is called, so a handler may
        // itself ask a question or install another handler without blocking on this lock.
        std::lock_guard guard(winplat::handlerLock);
        h = winplat::handler;
        desktop = winplat::desktopHandler;
    }
    if (h) return h(c, t, type);
    if (desktop) return desktop(owner, c, t, type);
    int answer = winplat::configuredAnswer(type);
    // Nobody sees the question: it goes to the log with the answer it got.
    std::fprintf(stderr, "prompt \"%s\": %s -> %d\n", c.c_str(), t.c_str(), answer);
    return answer;
}
