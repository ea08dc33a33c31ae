// A spooler stand-in with the LPR plug-in and one LPR port "127.0.0.1@lp" with printer "office",
// for the LPR printing tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plugins/lpr/lpr_records.h"
#include "print_document.h"
#include "spooler/spooler.h"
#include "test_home.h"
#include "win/windows.h"

namespace lpr_testing {

using testing_support::binFolder;
using testing_support::TempHome;
using testing_support::writeFile;

// Used for the install, for the viewer settings and by the LPRng tests. Its last part has to match
// the name after ",XcvMonitor " in start(), since that is how the monitor is opened.
const std::string kMonitorKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tarel Portwise 2.0";

// An install folder in `home` with the monitor and the LPR plug-in, named as the monitor's driver.
inline void installMonitor(const TempHome& home) {
    std::string folder = home.path() + "/install";
    std::filesystem::create_directories(folder);
    // copy_file throws when the target exists, so this can run only once for a given home.
    for (const char* file : {"libportmux.so", "libportkit.so", "libwinui.so", "lprport.mon"})
        std::filesystem::copy_file(binFolder() + "/" + file, folder + "/" + file);
    HKEY key;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMonitorKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key, nullptr);
    std::string driver = folder + "/libportmux.so";
    // The size of a REG_SZ value counts the terminating zero, hence the + 1.
    RegSetValueExA(key, "Driver", 0, REG_SZ, reinterpret_cast<const BYTE*>(driver.c_str()),
                   static_cast<DWORD>(driver.size() + 1));
    RegCloseKey(key);
}

template <size_t N>
inline void setWide(WCHAR (&out)[N], const std::u16string& text) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out, text.data(), std::min(text.size(), N - 1) * 2);
}

inline std::string userName() {
    char name[UNLEN + 1];
    DWORD size = sizeof name;
    GetUserNameA(name, &size);
    return name;
}

// A test first changes the protected settings it cares about, then calls start(), which copies
// them into the port record and the printer; later changes to them have no effect. After that,
// submit() gives the job id that outcome(), head() and expectedControl() take.
class LprPrinting : public ::testing::Test {
public:
    static std::string computerName() {
        char name[MAX_COMPUTERNAME_LENGTH + 1];
        DWORD size = sizeof name;
        GetComputerNameA(name, &size);
        return name;
    }

protected:
    // The port's retry settings and the printer's attributes, for the tests that change them.
    DWORD retryCount = 2, retryInfinity = 1, attributes = 0, commandTimeout = 5;
    std::u16string queue = u"lp";

    // Writes the registry entry and the INI before the spooler starts, then adds the port before
    // the printer that refers to it. A failed ASSERT leaves only this function, with `printer`
    // still null.
    void start(unsigned short lpdPort, DWORD transferMode, DWORD banner = 0,
               const std::string& extraIni = "") {
        installMonitor(home);
        std::filesystem::create_directories(home.path() + "/system");
        // extraIni continues the [LprSystem] section, so each setting in it needs its own line
        // end, as in "NoByteCountMax=0\n".
        writeFile(home.path() + "/system/LPRPORTM.INI",
                  "[LprSystem]\nLpdPort=" + std::to_string(lpdPort) + "\n" + extraIni);
        ASSERT_TRUE(spooler.start());

        HANDLE xcv = nullptr;
        PRINTER_DEFAULTSA admin{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
        ASSERT_TRUE(
            OpenPrinterA(const_cast<LPSTR>(",XcvMonitor Tarel Portwise 2.0"), &xcv, &admin));
        LprConfigRecord r{};
        setWide(r.portName, u"127.0.0.1@lp");
        setWide(r.serverName, u"127.0.0.1");
        setWide(r.queueName, queue);
        r.transferMode = transferMode;
        r.banner = banner;
        r.commandTimeout = r.dataTimeout = commandTimeout;
        r.retryInterval = 1;
        r.retryCount = retryCount;
        r.mail.smtpPort = 25, r.mail.popPort = 110, r.mail.timeout = 60;
        r.lprRetryTimeout = 1;
        r.retryInfinity = retryInfinity;
        DWORD needed = 0, status = 0;
        // Two results count here: the return value says whether the call got through, and status
        // holds the error of the operation itself.
        ASSERT_TRUE(XcvDataW(xcv, u"LPR:AddPort", reinterpret_cast<PBYTE>(&r), sizeof r, nullptr, 0,
                             &needed, &status));
        ASSERT_EQ(status, ERROR_SUCCESS);
        ClosePrinter(xcv);

        PRINTER_INFO_2A info{};
        info.pPrinterName = const_cast<LPSTR>("office");
        // Has to equal r.portName above, because the printer finds its port by this name.
        info.pPortName = const_cast<LPSTR>("127.0.0.1@lp");
        info.Attributes = attributes;
        printer = AddPrinterA(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
        ASSERT_NE(printer, nullptr);
    }
    // Makes the status monitor known to the plug-in, through the monitor's settings.
    static void announceViewer() {
        HKEY key;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMonitorKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr);
        // 14 is the 13 characters of the path plus the terminating zero; likewise 9 below for
        // "jobwatch".
        RegSetValueExA(key, "InstallFolder", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>("/opt/portwise"), 14);
        RegSetValueExA(key, "Viewer", 0, REG_SZ, reinterpret_cast<const BYTE*>("jobwatch"), 9);
        RegCloseKey(key);
    }
    // Replaces the earlier value, so a test can change the answer between two jobs.
    static void answerPrompts(const char* answer) {
        HKEY key;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Portwise\\Prompts", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr);
        RegSetValueExA(key, "Answer", 0, REG_SZ, reinterpret_cast<const BYTE*>(answer),
                       static_cast<DWORD>(std::strlen(answer) + 1));
        RegCloseKey(key);
    }
    // Also runs when SetUp skipped or start() failed, so the printer may be null. The handle is
    // closed while the spooler is still up.
    void TearDown() override {
        if (printer) ClosePrinter(printer);
        spooler.stop();
    }
    DWORD submit(const std::string& data, const char* document = "memo.txt", size_t piece = 4096) {
        return testing_support::printDocument(printer, data, document, piece);
    }
    // Asks every 10 ms for at most 30 seconds. A job that never ends comes back as kPending, so
    // the caller's check fails instead of the test hanging.
    spool::JobOutcome outcome(DWORD id) {
        spool::JobOutcome o = spool::JobOutcome::kPending;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (o == spool::JobOutcome::kPending && std::chrono::steady_clock::now() < deadline) {
            spool::service()->jobOutcome(id, o);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return o;
    }
    // The control file as the server should get it. For id 1007, host PC, user ann and memo.txt
    // without a banner: HPC, Pann, Jmemo.txt, Nmemo.txt, ldfA007PC, UdfA007PC, one per line. A
    // banner adds the C line in front and the L line after J. The document is taken as it stands,
    // so callers pass it with control characters already replaced.
    std::string expectedControl(DWORD id, const std::string& document, bool banner) {
        char names[64];
        std::snprintf(names, sizeof names, "dfA%03u%s", id % 1000, computerName().c_str());
        std::string host = computerName(), user = userName().substr(0, 20);
        std::string text = banner ? "C" + host + "\n" : "";
        text += "H" + host + "\nP" + user + "\nJ" + document + "\n";
        if (banner) text += "L" + user + "\n";
        return text + "N" + document + "\nl" + names + "\nU" + names + "\n";
    }
    // The file name in the command that announces a file: kind 'c' for the control file, 'd' for
    // the data file. The 'd' form must agree with the name built in expectedControl().
    static std::string head(DWORD id, char kind) {
        char name[64];
        std::snprintf(name, sizeof name, "%cfA%03u%s", kind, id % 1000, computerName().c_str());
        return name;
    }

    // Members are destroyed in reverse order, so the folder outlives the spooler that uses the
    // files in it.
    TempHome home;
    spool::Spooler spooler;
    HANDLE printer = nullptr;
};

}  // namespace lpr_testing
