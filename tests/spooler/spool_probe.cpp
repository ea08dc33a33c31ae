// A second process for the spooler tests: calls the spooler over its socket, optionally as the
// unprivileged user "nobody".
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "spooler/winspool.h"
#include "win/windows.h"

namespace {

bool becomeNobody() {
    passwd* pw = getpwnam("nobody");
    return pw && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0;
}

int enumPrinters() {
    DWORD needed = 0, returned = 0;
    EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 5, nullptr, 0, &needed, &returned);
    std::vector<BYTE> buffer(needed);
    if (!EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 5, buffer.data(), needed, &needed, &returned)) {
        std::printf("error %u\n", GetLastError());
        return 1;
    }
    auto* printers = reinterpret_cast<PRINTER_INFO_5A*>(buffer.data());
    for (DWORD i = 0; i < returned; ++i)
        std::printf("%s %s\n", printers[i].pPrinterName, printers[i].pPortName);
    return 0;
}

// Prints "open <error>" and, when the handle opened, "<command> <status>".
int xcv(const std::string& object, ACCESS_MASK access, const std::u16string& command,
        const std::u16string& input) {
    HANDLE h = nullptr;
    PRINTER_DEFAULTSA defaults{nullptr, nullptr, access};
    std::string name = object;
    BOOL opened = OpenPrinterA(name.data(), &h, &defaults);
    std::printf("open %u\n", opened ? 0u : GetLastError());
    if (!opened) return 0;
    std::u16string in = input;
    BYTE output[256];
    DWORD needed = 0, status = 0;
    if (!XcvDataW(h, command.c_str(), reinterpret_cast<PBYTE>(in.data()),
                  static_cast<DWORD>((in.size() + 1) * 2), output, sizeof output, &needed, &status))
        std::printf("call failed %u\n", GetLastError());
    else
        std::printf("%s %u\n", winplat::wideToUtf8(command).c_str(), status);
    ClosePrinter(h);
    return 0;
}

int addPrinter(const char* name, const char* port) {
    PRINTER_INFO_2A info{};
    info.pPrinterName = const_cast<LPSTR>(name);
    info.pPortName = const_cast<LPSTR>(port);
    HANDLE h = AddPrinterA(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    std::printf("add %u\n", h ? 0u : GetLastError());
    if (h) ClosePrinter(h);
    return 0;
}

// Starts a document, spools `bytes` bytes of it and ends the process without ending the document.
int abandon(const char* printerName, size_t bytes) {
    HANDLE h = nullptr;
    if (!OpenPrinterA(const_cast<LPSTR>(printerName), &h, nullptr)) return 1;
    DOC_INFO_1A doc{const_cast<LPSTR>("unfinished.ps"), nullptr, const_cast<LPSTR>("RAW")};
    DWORD id = StartDocPrinterA(h, 1, reinterpret_cast<LPBYTE>(&doc));
    std::string data(bytes, 'u');
    DWORD written = 0;
    if (!id || !WritePrinter(h, data.data(), static_cast<DWORD>(data.size()), &written)) return 1;
    std::printf("%u\n", id);
    std::fflush(stdout);
    std::_Exit(0);
}

// Prints, for each job of the printer, "<id> <level>:<document>" as EnumJobs and GetJob give it
// at levels 1 and 2.
int jobs(const char* printerName) {
    HANDLE h = nullptr;
    if (!OpenPrinterA(const_cast<LPSTR>(printerName), &h, nullptr)) return 1;
    std::vector<BYTE> buffer(65536), record(8192);
    DWORD needed = 0, returned = 0;
    for (DWORD level : {1u, 2u}) {
        if (!EnumJobsA(h, 0, 100, level, buffer.data(), static_cast<DWORD>(buffer.size()), &needed,
                       &returned))
            return 1;
        for (DWORD i = 0; i < returned; ++i) {
            DWORD id = level == 1 ? reinterpret_cast<JOB_INFO_1A*>(buffer.data())[i].JobId
                                  : reinterpret_cast<JOB_INFO_2A*>(buffer.data())[i].JobId;
            LPSTR listed = level == 1 ? reinterpret_cast<JOB_INFO_1A*>(buffer.data())[i].pDocument
                                      : reinterpret_cast<JOB_INFO_2A*>(buffer.data())[i].pDocument;
            std::printf("%u enum%u:%s\n", id, level, listed ? listed : "(null)");
            if (!GetJobA(h, id, level, record.data(), static_cast<DWORD>(record.size()), &needed))
                return 1;
            LPSTR got = level == 1 ? reinterpret_cast<JOB_INFO_1A*>(record.data())->pDocument
                                   : reinterpret_cast<JOB_INFO_2A*>(record.data())->pDocument;
            std::printf("%u get%u:%s\n", id, level, got ? got : "(null)");
        }
    }
    ClosePrinter(h);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--nobody") {
        if (!becomeNobody()) {
            std::fprintf(stderr, "cannot become nobody\n");
            return 3;
        }
        args.erase(args.begin());
    }
    if (args.size() == 1 && args[0] == "enum-printers") return enumPrinters();
    if (args.size() == 3 && args[0] == "abandon") return abandon(args[1].c_str(), std::stoul(args[2]));
    if (args.size() == 5 && args[0] == "xcv")
        return xcv(args[1], static_cast<ACCESS_MASK>(std::stoul(args[2], nullptr, 0)),
                   winplat::utf8ToWide(args[3]), winplat::utf8ToWide(args[4]));
    if (args.size() == 2 && args[0] == "jobs") return jobs(args[1].c_str());
    if (args.size() == 3 && args[0] == "add-printer")
        return addPrinter(args[1].c_str(), args[2].c_str());
    std::fprintf(stderr,
                 "usage: spool_probe [--nobody] enum-printers | xcv OBJECT ACCESS COMMAND INPUT |"
                 " add-printer NAME PORT | jobs PRINTER\n");
    return 2;
}
