// LPR printing to LPRng's lpd, a real LPD server: what it stores is what was printed, and the
// status view sees the job's progress.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "child_process.h"
#include "lpr_fixture.h"
#include "needs.h"

namespace {

using lpr_testing::LprPrinting;
using testing_support::binFolder;
using testing_support::Child;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::writeFile;

// Runs a separate lpd in its own folder for each test. SetUp() only provides lpdPort; the tests
// start the spooler themselves, because each chooses its own transfer mode.
class WithLprng : public LprPrinting {
protected:
    void SetUp() override {
        if (geteuid() != 0 || access("/usr/sbin/lpd", X_OK) != 0)
            SKIP_OUTSIDE_CI("needs root and LPRng's lpd");
        // mkdtemp writes the final name over the X's, so this must be a writable array. peerFolder
        // is set only after it succeeds, which tells TearDown() whether there is anything to stop
        // and remove.
        char folder[] = "/tmp/lprng.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        peerFolder = folder;
        RunResult started =
            runProgram("/bin/bash", {PORTWISE_PEERS_DIR "/lprng.sh", "start", peerFolder});
        ASSERT_EQ(started.exitCode, 0) << started.err;
        // The script prints the port number first. If it prints none, lpdPort stays 0 and the next
        // check stops the test.
        std::istringstream(started.out) >> lpdPort;
        ASSERT_GT(lpdPort, 0);
        // The status monitor is known to the plug-in through the monitor's settings.
        HKEY key;
        // Creating a key that exists just opens it, so installMonitor() later adds its Driver
        // value beside these two.
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, lpr_testing::kMonitorKey.c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr);
        RegSetValueExA(key, "InstallFolder", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>("/opt/portwise"), 14);
        RegSetValueExA(key, "Viewer", 0, REG_SZ, reinterpret_cast<const BYTE*>("jobwatch"), 9);
        RegCloseKey(key);
    }
    // The spooler goes down first, while the daemon it sends to is still running.
    void TearDown() override {
        LprPrinting::TearDown();
        if (!peerFolder.empty()) {
            runProgram("/bin/bash", {PORTWISE_PEERS_DIR "/lprng.sh", "stop", peerFolder});
            std::filesystem::remove_all(peerFolder);
        }
    }
    // What LPRng wrote out for the queue, once it has all of `size` bytes.
    std::string received(size_t size) {
        std::string out;
        // Up to 300 reads with 100 ms between them, about 30 seconds. On a timeout the shorter
        // data is returned and the caller's comparison fails; surplus bytes are kept, so they fail
        // it too.
        for (int i = 0; i < 300 && out.size() < size; ++i) {
            out = readFile(peerFolder + "/out/lp.out");
            if (out.size() < size) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return out;
    }
    // Repeatable data with a varied byte pattern, so lost, moved or converted bytes show up. Each
    // byte is bits 24 to 31 of the product: index 0 gives 00, index 1 gives 9E, index 2 gives 3C.
    static std::string twentyMegabytes() {
        std::string data(20 * 1000 * 1000, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>((i * 2654435761u) >> 24);
        return data;
    }
    std::string peerFolder;
    int lpdPort = 0;
};

TEST_F(WithLprng, StreamingModeDeliversIdenticalDataAndShowsProgress) {
    // LPRng refuses the default placeholder count; a count of 0 and the close end its data file.
    start(static_cast<unsigned short>(lpdPort), 0, 0, "NoByteCountMax=0\n");
    Child watch("portwise", {"watch"});
    // Wait until the view is listening before submitting; otherwise the first messages of the job
    // could be missed.
    ASSERT_EQ(watch.readLine(), "watching");
    std::string data = twentyMegabytes();
    DWORD id = submit(data, "big.bin", 65536);
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    EXPECT_TRUE(received(data.size()) == data);

    std::vector<UINT> messages;
    for (std::string line = watch.readLine(); !line.empty(); line = watch.readLine()) {
        // stoul stops at the first character that is not a digit, so only the message number at
        // the start of the line is taken.
        messages.push_back(static_cast<UINT>(std::stoul(line)));
        if (messages.back() == 2053) {
            EXPECT_NE(line.find(": 0"), std::string::npos) << line;
            break;
        }
    }
    // Must be an ASSERT: the lines below index into the vector.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), 2049u);
    EXPECT_EQ(messages[1], 2051u);
    EXPECT_EQ(messages.back(), 2053u);
    // 20,000,000 bytes are 305 full blocks of 65,536 and a rest of 11,520, so the bound leaves a
    // little room.
    EXPECT_GE(std::count(messages.begin(), messages.end(), 2052u), 300);  // one per 64 KiB block
}

TEST_F(WithLprng, SpooledModeDeliversIdenticalData) {
    start(static_cast<unsigned short>(lpdPort), 1);
    std::string data = twentyMegabytes();
    // Writes of 1 MiB: 19 full ones and a smaller last one.
    DWORD id = submit(data, "big.bin", 1 << 20);
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    EXPECT_TRUE(received(data.size()) == data);
}

// Goes through the portwise command for every step instead of start() and submit(), so the home,
// the INI and the Driver value are prepared here by hand. The driver is used straight from the
// build folder, without an install copy.
TEST_F(WithLprng, PortwisePrintsThroughTheDaemonInBothModes) {
    std::string dataFile = home.path() + "/big.bin";
    std::string data = twentyMegabytes();
    writeFile(dataFile, data);
    std::filesystem::create_directories(home.path() + "/system");
    writeFile(home.path() + "/system/LPRPORTM.INI",
              "[LprSystem]\nLpdPort=" + std::to_string(lpdPort) + "\nNoByteCountMax=0\n");
    HKEY key;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, lpr_testing::kMonitorKey.c_str(), 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    std::string driver = binFolder() + "/libportmux.so";
    RegSetValueExA(key, "Driver", 0, REG_SZ, reinterpret_cast<const BYTE*>(driver.c_str()),
                   static_cast<DWORD>(driver.size() + 1));
    RegCloseKey(key);
    ASSERT_EQ(runProgram("portwise", {"spooler", "start"}).exitCode, 0);
    struct Mode {
        const char* option;
        const char* host;  // one port per mode
    } modes[] = {{"--streaming", "127.0.0.1"}, {"--spooled", "localhost"}};
    for (auto& m : modes) {
        std::string port = std::string(m.host) + "@lp";
        RunResult added = runProgram("portwise", {"port", "add", "lpr", port, m.option});
        ASSERT_EQ(added.exitCode, 0) << added.err;
        ASSERT_EQ(
            runProgram("portwise", {"printer", "add", std::string("p-") + m.host, port}).exitCode,
            0);
        // Both modes print the same data into this file. Without emptying it, received() would be
        // satisfied at once by what the first mode left.
        writeFile(peerFolder + "/out/lp.out", "");
        RunResult printed =
            runProgram("portwise", {"print", std::string("p-") + m.host, dataFile, "--wait"});
        EXPECT_EQ(printed.exitCode, 0) << m.option << ": " << printed.err;
        EXPECT_TRUE(received(data.size()) == data) << m.option;
    }
    // TearDown() stops only the fixture's own spooler member, which this test never started.
    EXPECT_EQ(runProgram("portwise", {"spooler", "stop"}).exitCode, 0);
}

}  // namespace
