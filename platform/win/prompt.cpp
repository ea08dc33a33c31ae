// The prompt service: configured answers for questions asked where nobody can see them.
#include "win/prompt.h"

#include <cstdio>
#include <mutex>

#include "win/codepage.h"
#include "win/errors.h"
#include "win/registry.h"

namespace winplat {
namespace {

std::mutex handlerLock;
PromptHandler handler;

// The answer that gives up, for each kind of question.
int givingUp(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OK:
            return IDOK;
        case MB_ABORTRETRYIGNORE:
            return IDABORT;
        case MB_YESNO:
            return IDNO;
        default:
            return IDCANCEL;
    }
}

bool allowed(UINT type, int answer) {
    switch (type & MB_TYPEMASK) {
        case MB_OK:
            return answer == IDOK;
        case MB_OKCANCEL:
            return answer == IDOK || answer == IDCANCEL;
        case MB_ABORTRETRYIGNORE:
            return answer == IDABORT || answer == IDRETRY || answer == IDIGNORE;
        case MB_YESNOCANCEL:
            return answer == IDYES || answer == IDNO || answer == IDCANCEL;
        case MB_YESNO:
            return answer == IDYES || answer == IDNO;
        case MB_RETRYCANCEL:
            return answer == IDRETRY || answer == IDCANCEL;
        default:
            return false;
    }
}

int configuredAnswer(UINT type) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Portwise\\Prompts", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return givingUp(type);
    char text[16] = {};
    DWORD size = sizeof text - 1, kind = 0;
    LSTATUS s =
        RegQueryValueExA(key, "Answer", nullptr, &kind, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (s != ERROR_SUCCESS || kind != REG_SZ) return givingUp(type);
    static const std::pair<const char*, int> names[] = {
        {"ok", IDOK},         {"cancel", IDCANCEL}, {"abort", IDABORT}, {"retry", IDRETRY},
        {"ignore", IDIGNORE}, {"yes", IDYES},       {"no", IDNO}};
    for (auto& [name, id] : names)
        if (lstrcmpiA(text, name) == 0 && allowed(type, id)) return id;
    return givingUp(type);
}

}  // namespace

PromptHandler setPromptHandler(PromptHandler next) {
    std::lock_guard guard(handlerLock);
    std::swap(handler, next);
    return next;
}

}  // namespace winplat

extern "C" int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
    std::string c = caption ? caption : "", t = text ? text : "";
    winplat::PromptHandler h;
    {
        std::lock_guard guard(winplat::handlerLock);
        h = winplat::handler;
    }
    if (h) return h(c, t, type);
    int answer = winplat::configuredAnswer(type);
    // Nobody sees the question: it goes to the log with the answer it got.
    std::fprintf(stderr, "prompt \"%s\": %s -> %d\n", c.c_str(), t.c_str(), answer);
    return answer;
}
