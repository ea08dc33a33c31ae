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
using testing_support::RunResult;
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
    // 1 when ports of the monitor are in use, 0 when not, 3 when it could not tell.
    int check(int protocol, const std::vector<std::string>& env = {}) {
        return runProgram("portwise", {"uninstall-check", "--protocol", std::to_string(protocol)},
                          env)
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

// With the spooler stopped the printers are read from its store: the answer is the same, and a
// check that cannot look never answers "not in use".
TEST_F(UninstallCheck, TheAnswerHoldsWithTheSpoolerStoppedAndNeverGuesses) {
    ScriptedLpd lpd;
    start(lpd.port(), 0);
    serve();
    placeSettingsFile();
    ClosePrinter(printer);
    printer = nullptr;
    server.stop();
    spooler.stop();
    struct Case {
        int protocol, exitCode;
    } cases[] = {{1, 1}, {2, 0}, {0, 1}};
    for (auto& c : cases) EXPECT_EQ(check(c.protocol), c.exitCode) << c.protocol;
    EXPECT_TRUE(settingsFileThere());
    RunResult refused = runProgram("portwise", {"uninstall"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("printers still use ports"), std::string::npos) << refused.err;

    // A store that cannot be read: no answer, and nothing removed.
    std::string broken = home.path() + "/broken";
    std::filesystem::create_directories(broken + "/state");
    writeFile(broken + "/state/registry.db", "");
    RunResult unknown = runProgram("portwise", {"uninstall-check"}, {"PORTWISE_HOME=" + broken});
    EXPECT_EQ(unknown.exitCode, 3) << unknown.out << unknown.err;
    EXPECT_NE(unknown.err.find("could not tell"), std::string::npos) << unknown.err;
    RunResult kept = runProgram("portwise", {"uninstall"}, {"PORTWISE_HOME=" + broken});
    EXPECT_EQ(kept.exitCode, 1);
    EXPECT_NE(kept.err.find("the monitor stays"), std::string::npos) << kept.err;
    ASSERT_TRUE(spooler.start());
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
