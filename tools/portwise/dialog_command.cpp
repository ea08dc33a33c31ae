// portwise dialog: the dialog templates of the resource libraries, shown in a window or drawn to a
// PNG by the Qt renderer.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "qt/renderer.h"
#include "ui/model.h"
#include "win/module.h"

namespace portwise {
namespace {

const char kDialogUsage[] =
    "usage: portwise dialog list [MODULE] | portwise dialog preview MODULE TEMPLATE [--png FILE]";

// A resource library named as a file path, a file name in the install folder, or a module tag
// ("CLib" is CLib0409.dll, the English one).
std::string libraryPath(const std::string& module) {
    if (module.find('/') != std::string::npos) return module;
    std::string named = programFolder() + "/" + module;
    if (access(named.c_str(), R_OK) == 0) return named;
    if (access((named + ".dll").c_str(), R_OK) == 0) return named + ".dll";
    return named + "0409.dll";
}

// The dialog template numbers a loaded resource library carries.
std::vector<UINT> templatesOf(HMODULE library) {
    std::vector<UINT> ids;
    using Entry = const winplat::ResourceTable* (*)();
    auto entry = reinterpret_cast<Entry>(GetProcAddress(library, PORTWISE_RESOURCE_SYMBOL));
    const winplat::ResourceTable* table = entry ? entry() : nullptr;
    if (!table || table->size < offsetof(winplat::ResourceTable, dialogCount) + sizeof(size_t))
        return ids;
    for (size_t i = 0; i < table->dialogCount; ++i) ids.push_back(table->dialogs[i].id);
    return ids;
}

int listTemplates(const Args& args) {
    std::vector<std::string> files;
    if (args.size() == 1) {
        files.push_back(libraryPath(args[0]));
    } else if (DIR* dir = opendir(programFolder().c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.ends_with(".dll"))
                files.push_back(programFolder() + "/" + name);
        }
        closedir(dir);
        std::sort(files.begin(), files.end());
    }
    for (const auto& file : files) {
        HMODULE library = LoadLibraryA(file.c_str());
        if (!library) {
            if (args.size() == 1) return fail(kExitFailed, "cannot load " + file);
            continue;
        }
        for (UINT id : templatesOf(library)) std::printf("%s %u\n", file.c_str(), id);
        FreeLibrary(library);
    }
    return kExitOk;
}

// The dialog takes typing and clicks as it would in its program; OK, Cancel or closing the
// window ends the preview.
INT_PTR CALLBACK previewProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        DestroyWindow(dialog);
        return TRUE;
    }
    return message == WM_INITDIALOG;
}

// A child dialog (a page) is shown inside a plain window of this class.
const char kHostClass[] = "PortwisePreviewHost";

int preview(const Args& args) {
    std::string png;
    if (args.size() == 4 && args[2] == "--png")
        png = args[3];
    else if (args.size() != 2)
        return fail(kExitUsage, kDialogUsage);
    std::string path = libraryPath(args[0]);
    char* end = nullptr;
    unsigned long id = std::strtoul(args[1].c_str(), &end, 10);
    if (args[1].empty() || *end || id == 0 || id > 0xFFFF)
        return fail(kExitUsage, "TEMPLATE is a template number, not '" + args[1] + "'");
    std::string error;
    winqt::Renderer* renderer = winqt::loadRenderer(error);
    if (!renderer) return fail(kExitFailed, error);
    HMODULE library = LoadLibraryA(path.c_str());
    if (!library) return fail(kExitFailed, "cannot load the resource library " + path);
    winui::DialogTemplate t;
    if (!winui::loadDialogTemplate(library, id, t, error)) {
        FreeLibrary(library);
        return fail(kExitFailed, "template " + args[1] + " of " + path + ": " + error);
    }
    HWND host = nullptr;
    if (t.header.style & WS_CHILD) {
        WNDCLASSA cls{};
        cls.lpfnWndProc = DefWindowProcA;
        cls.lpszClassName = kHostClass;
        RegisterClassA(&cls);
        host = CreateWindowExA(0, kHostClass, "", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr,
                               nullptr, nullptr);
    }
    HWND dialog = CreateDialogParamA(library, MAKEINTRESOURCEA(id), host, previewProc, 0);
    int code = kExitOk;
    if (!dialog) {
        code = fail(kExitFailed,
                    "template " + args[1] + " of " + path + ": " + winui::lastDialogError());
    } else {
        ShowWindow(dialog, SW_SHOW);  // even one its code would show later
        winqt::Rendering rendering;
        bool done = png.empty() ? renderer->show(dialog, error)
                                : renderer->render(dialog, png, rendering, error);
        if (!done)
            code = fail(kExitFailed, error);
        else if (!png.empty())
            std::printf("%s: %d x %d pixels, %zu controls\n", png.c_str(), rendering.width,
                        rendering.height, rendering.widgets.size());
        DestroyWindow(dialog);
    }
    if (host) DestroyWindow(host);
    FreeLibrary(library);
    return code;
}

}  // namespace

int runDialog(const Args& args) {
    if (!args.empty() && args[0] == "list" && args.size() <= 2)
        return listTemplates(Args(args.begin() + 1, args.end()));
    if (!args.empty() && args[0] == "preview") return preview(Args(args.begin() + 1, args.end()));
    return fail(kExitUsage, kDialogUsage);
}

}  // namespace portwise
