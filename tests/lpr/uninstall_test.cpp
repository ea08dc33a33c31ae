// UnInstallCheck through portwise, in its own process, against printers and ports made through the
// spooler stand-in.
#include "child_process.h"
#include "lpd_peer.h"
#include "lpr_fixture.h"
#include "spooler/server.h"

namespace {

using lpr_testing::LprPrinting;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::writeFile;

class UninstallCheck : public LprPrinting {
protected:
    // The spooler answers other processes too.
    void serve() { ASSERT_TRUE(server.start()); }
    void restartSpooler() {
        server.stop();
        spooler.stop();
        ASSERT_TRUE(spooler.start());
        serve();
    }
    void TearDown() override {
        server.stop();
        LprPrinting::TearDown();
    }
    // 1 when ports of the monitor are in use, 0 when not.
    int check(int protocol) {
        return runProgram("portwise", {"uninstall-check", "--protocol", std::to_string(protocol)})
            .exitCode;
    }
    void placeSettingsFile() {
        std::string folder = home.path() + "/viewer";
        std::filesystem::create_directories(folder);
        writeFile(folder + "/JobWatch.INI", "[Settings]\n");
        HKEY key;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, lpr_testing::kMonitorKey.c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr);
        RegSetValueExA(key, "InstallFolder", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>(folder.size() + 1));
        RegCloseKey(key);
    }
    // The port the printer "office" names, as stored (the spooler reads it at its start).
    static void setPrinterPort(const char* port) {
        HKEY key;
        RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                      "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\office", 0,
                      KEY_ALL_ACCESS, &key);
        RegSetValueExA(key, "Port", 0, REG_SZ, reinterpret_cast<const BYTE*>(port),
                       static_cast<DWORD>(std::strlen(port) + 1));
        RegCloseKey(key);
    }
    bool settingsFileThere() {
        return std::filesystem::exists(home.path() + "/viewer/JobWatch.INI");
    }
    spool::SpoolerServer server{spooler};
};

TEST_F(UninstallCheck, PrintersOnThePortsOfTheMonitor) {
    ScriptedLpd lpd;
    start(lpd.port(), 0);  // printer "office" on the LPR port 127.0.0.1@lp
    serve();
    placeSettingsFile();
    struct Case {
        int protocol, exitCode;
    } cases[] = {{1, 1}, {2, 0}, {3, 0}, {4, 0}, {0, 1}};
    for (auto& c : cases) EXPECT_EQ(check(c.protocol), c.exitCode) << c.protocol;
    EXPECT_TRUE(settingsFileThere());  // kept while ports are in use, and for protocol 4

    // The printer names its port in other letters: still the same port.
    ClosePrinter(printer);
    printer = nullptr;
    setPrinterPort("127.0.0.1@LP");
    restartSpooler();
    EXPECT_EQ(check(1), 1);

    // Without printers no port counts, and removing everything takes the settings file along.
    HANDLE office = nullptr;
    ASSERT_TRUE(OpenPrinterA(const_cast<LPSTR>("office"), &office, nullptr));
    ASSERT_TRUE(DeletePrinter(office));
    ClosePrinter(office);
    EXPECT_EQ(check(1), 0);
    EXPECT_TRUE(settingsFileThere());
    EXPECT_EQ(check(0), 0);
    EXPECT_FALSE(settingsFileThere());
}

TEST_F(UninstallCheck, APrinterPoolCountsEachOfItsPorts) {
    ScriptedLpd lpd;
    start(lpd.port(), 0);
    serve();
    ClosePrinter(printer);
    printer = nullptr;
    setPrinterPort("/tmp/elsewhere.prn,127.0.0.1@lp");
    restartSpooler();
    EXPECT_EQ(check(1), 1);
}

}  // namespace
