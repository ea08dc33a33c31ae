// Questions to the user. A process with a desktop shows them (the UI layer installs a handler);
// in the spooler process, where there is none, the prompt service answers them as configured:
// the REG_SZ "Answer" under HKLM\SOFTWARE\Portwise\Prompts ("ok", "cancel", "abort", "retry",
// "ignore", "yes" or "no") when the question has that button, else the question's default button
// (MB_DEFBUTTON1 to MB_DEFBUTTON3): the answer its asker names for when nobody is there. Tests
// script the answers.
#pragma once

#include <functional>
#include <string>

#include "win/types.h"

#define MB_OK 0x0u
#define MB_OKCANCEL 0x1u
#define MB_ABORTRETRYIGNORE 0x2u
#define MB_YESNOCANCEL 0x3u
#define MB_YESNO 0x4u
#define MB_RETRYCANCEL 0x5u
#define MB_TYPEMASK 0xFu
#define MB_ICONHAND 0x10u
#define MB_ICONERROR 0x10u
#define MB_ICONQUESTION 0x20u
#define MB_ICONEXCLAMATION 0x30u
#define MB_ICONWARNING 0x30u
#define MB_ICONINFORMATION 0x40u
#define MB_DEFBUTTON1 0x0u
#define MB_DEFBUTTON2 0x100u
#define MB_DEFBUTTON3 0x200u
#define MB_DEFMASK 0xF00u
#define MB_TASKMODAL 0x2000u
#define MB_SETFOREGROUND 0x10000u
#define MB_SERVICE_NOTIFICATION 0x200000u

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

extern "C" {
WINPLAT_API int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
}

namespace winplat {

using PromptHandler =
    std::function<int(const std::string& caption, const std::string& text, UINT type)>;
// Installs the handler for this process (null restores the prompt service); returns the old one.
WINPLAT_API PromptHandler setPromptHandler(PromptHandler handler);

// The desktop's message box, installed by the dialog manager while a user sits at the process
// (a renderer or a scripted user); a handler set with setPromptHandler comes first.
using DesktopPromptHandler = std::function<int(HWND owner, const std::string& caption,
                                               const std::string& text, UINT type)>;
WINPLAT_API DesktopPromptHandler setDesktopPromptHandler(DesktopPromptHandler handler);

}  // namespace winplat
