// CMonIntf: the job map as the status monitor reads it in another process, and the rules for
// when nothing is posted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "portkit/mon_intf.h"
#include "spooler/spooler.h"
#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::Child;
using testing_support::TempHome;

// Turns a hex line from the viewer back into bytes, two characters at a time: "4a6f" gives 0x4A
// and 0x6F. An odd last character is dropped and an empty line gives an empty vector, so callers
// check the size before they read the bytes as a record.
std::vector<BYTE> unhex(const std::string& text) {
    std::vector<BYTE> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// A spooler with a printer whose port is a FIFO: its jobs stay queued until the test ends.
class JobMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(spooler.start());
        port = home.path() + "/hold.fifo";
        // A blocking open of a FIFO for writing waits until somebody opens it for reading. Nobody
        // does before TearDown, and that is what keeps the jobs in the queue.
        ASSERT_EQ(mkfifo(port.c_str(), 0600), 0);
        HANDLE xcv = nullptr;
        PRINTER_DEFAULTSA admin{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
        ASSERT_TRUE(OpenPrinterA(const_cast<LPSTR>(",XcvMonitor Local Port"), &xcv, &admin));
        std::u16string name = winplat::toWide(port);
        DWORD needed = 0, status = 0;
        // The size is in bytes and includes the terminating null, two bytes per UTF-16 unit: a
        // name of 3 units is passed as 8 bytes.
        XcvDataW(xcv, u"AddPort", reinterpret_cast<PBYTE>(name.data()),
                 static_cast<DWORD>((name.size() + 1) * 2), nullptr, 0, &needed, &status);
        ClosePrinter(xcv);
    }
    // The order matters. The printer handles go first; then a read end is opened so that a port
    // open still waiting can finish and stop() isn't held up by it. O_NONBLOCK lets this open
    // return at once even without a writer. The read end is closed only after the spooler has
    // stopped, so the FIFO keeps a reader until then.
    void TearDown() override {
        for (HANDLE p : printers) ClosePrinter(p);
        int reader = open(port.c_str(), O_RDONLY | O_NONBLOCK);
        spooler.stop();
        if (reader >= 0) close(reader);
    }
    // All printers made here share the one FIFO port, so a job on one waits behind a job on
    // another. The handle is stored for TearDown to close, and tests must not close it themselves.
    HANDLE addPrinter(const std::string& name) {
        PRINTER_INFO_2A info{};
        info.pPrinterName = const_cast<LPSTR>(name.c_str());
        info.pPortName = port.data();
        HANDLE printer = AddPrinterA(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
        EXPECT_NE(printer, nullptr);
        printers.push_back(printer);
        return printer;
    }
    // Returns the job id, or 0 on failure. The document is left open: the tests only need the job
    // to exist in the queue.
    DWORD startJob(HANDLE printer, const char* document) {
        DOC_INFO_1A doc{const_cast<LPSTR>(document), nullptr, const_cast<LPSTR>("RAW")};
        return StartDocPrinterA(printer, 1, reinterpret_cast<LPBYTE>(&doc));
    }
    TempHome home;
    spool::Spooler spooler;
    std::string port;
    std::vector<HANDLE> printers;
};

TEST_F(JobMapTest, TheStatusMonitorReadsTheJobMapInAnotherProcess) {
    std::string longName(130, 'P');  // cut to 126 in the record
    HANDLE plain = addPrinter(longName);
    // Zeroed throughout because the raw bytes are compared with the viewer's dump further down.
    // The zeros also terminate the device name, of which only the 11 letters are copied.
    DEVMODEA mode{};
    mode.dmSize = sizeof mode;
    mode.dmCopies = 2;
    std::memcpy(mode.dmDeviceName, "LaserWriter", 11);
    PRINTER_DEFAULTSA defaults{nullptr, &mode, PRINTER_ACCESS_USE};
    HANDLE withMode = nullptr;
    // A second handle to the same printer. This one carries the device mode as its default; the
    // handle from addPrinter has none.
    ASSERT_TRUE(OpenPrinterA(longName.data(), &withMode, &defaults));
    printers.push_back(withMode);
    DWORD first = startJob(withMode, "report.pdf");  // holds the port
    DWORD second = startJob(plain, "notes.txt");     // queued behind it, no device mode
    ASSERT_NE(first, 0u);

    // The count of 3 matches the messages posted below: two job starts and one byte count. After
    // the third the viewer ends by itself. With --dump it also prints the shared record as a line
    // of hex after each job message.
    Child viewer("portwise", {"watch", "--count", "3", "--dump"});
    // Waiting for this line makes sure the viewer is up before the monitor looks for it;
    // ExecuteViewer(1) fails when none is running.
    ASSERT_EQ(viewer.readLine(), "watching");
    CMonIntf monitor;
    ASSERT_TRUE(monitor.InitInterfaceEx("/opt/portwise/jobwatch"));
    ASSERT_TRUE(monitor.ExecuteViewer(1));
    ATOM printerId = AddAtomA(longName.c_str());

    // Both jobs are looked up through withMode, although the second was started through plain. The
    // empty device mode expected for the second therefore shows that the record takes it from the
    // job, not from the handle passed in.
    for (DWORD job : {first, second}) {
        ULONG_PTR view = 0;
        ASSERT_TRUE(monitor.SetJobInfoToMap(withMode, printerId, job, &view));
        EXPECT_NE(view, 0u);
        // The record has to be filled before the message is posted, because the viewer reads the
        // map when the message arrives.
        ASSERT_TRUE(monitor.HandleMessagePost(kMsgJobStart, printerId));
        std::string line = viewer.readLine();
        EXPECT_EQ(line, "2049 printer " + std::to_string(printerId) + ": printer=\"" +
                            std::string(126, 'P') + "\" port=\"" + port +
                            "\" job=" + std::to_string(job) + " document=\"" +
                            (job == first ? "report.pdf" : "notes.txt") + "\" user=\"root\"")
            << line;
        std::vector<BYTE> record = unhex(viewer.readLine());
        // 1372 bytes are 1224 up to the device mode plus 148 for the device mode itself. The check
        // also guards the cast below against a short dump.
        ASSERT_EQ(record.size(), 1372u);
        auto* map = reinterpret_cast<_tagComMap*>(record.data());
        EXPECT_EQ(map->JobId, job);
        EXPECT_EQ(map->PrinterId, printerId);
        EXPECT_EQ(std::string(map->PortName), port);
        EXPECT_EQ(std::strlen(map->Job.pPrinterName), 126u);
        EXPECT_EQ(map->Job.pPrinterName[127], 0);
        BYTE buffer[4096];
        DWORD needed = 0;
        ASSERT_TRUE(GetJobA(withMode, job, 1, buffer, sizeof buffer, &needed));
        // Submitted is a SYSTEMTIME, eight 16-bit fields or 16 bytes. It has to equal the time the
        // spooler reports for the job.
        EXPECT_EQ(std::memcmp(&map->Job.Submitted,
                              &reinterpret_cast<JOB_INFO_1A*>(buffer)->Submitted, 16),
                  0);
        std::vector<BYTE> expected(148, 0);
        if (job == first) std::memcpy(expected.data(), &mode, 148);
        EXPECT_EQ(std::vector<BYTE>(record.begin() + 1224, record.end()), expected);
    }
    // This message carries its number directly and no record, so only one line is read back. 65536
    // needs more than 16 bits and would arrive as 0 if it were cut to a word.
    EXPECT_TRUE(monitor.MessagePost(kMsgBytesSent, printerId, 65536));
    EXPECT_EQ(viewer.readLine(), "2052 printer " + std::to_string(printerId) + ": 65536");
    // Waiting here makes sure the viewer is gone before the next post is expected to fail.
    EXPECT_EQ(viewer.wait(), 0);
    EXPECT_FALSE(monitor.MessagePost(kMsgBytesSent, printerId, 1));  // gone: quietly FALSE
}

TEST_F(JobMapTest, APortOfNoPrinterGivesEmptyNames) {
    addPrinter("desk");
    Child viewer("portwise", {"watch", "--count", "2", "--dump"});
    ASSERT_EQ(viewer.readLine(), "watching");
    CMonIntf monitor;
    ASSERT_TRUE(monitor.InitInterfaceEx("/opt/portwise/jobwatch"));
    ASSERT_TRUE(monitor.ExecuteViewer(0));
    // The first round names a port without a printer, the second the port of "desk". Doing both
    // through the same map shows that the empty names come from the lookup and don't stick.
    for (auto [name, printer] : {std::pair{std::string("/nowhere"), std::string()},
                                 std::pair{port, std::string("desk")}}) {
        ASSERT_TRUE(monitor.SetPrinterInfoToMap(name.c_str()));
        ASSERT_TRUE(monitor.HandleMessagePost(kMsgPortDeleted, 0));
        // For the unknown port even the port name stays empty: "/nowhere" is not echoed back.
        EXPECT_EQ(viewer.readLine(), "2056 printer 0: printer=\"" + printer + "\" port=\"" +
                                         (printer.empty() ? "" : port) +
                                         "\" job=0 document=\"\" user=\"\"");
        // Takes the hex line off the pipe; otherwise the next round would read it as its message
        // line.
        viewer.readLine();
    }
    EXPECT_EQ(viewer.wait(), 0);
}

TEST(MonIntf, NothingIsPostedWithoutAStatusMonitorOrForTheSystemAccount) {
    TempHome home;
    CMonIntf monitor;
    EXPECT_FALSE(monitor.ExecuteViewer(0));  // no viewer path yet
    ASSERT_TRUE(monitor.InitInterfaceEx("/opt/portwise/jobwatch"));
    // With 0 a known viewer path is enough; with 1, as in the next line, a viewer must be running.
    EXPECT_TRUE(monitor.ExecuteViewer(0));
    EXPECT_FALSE(monitor.ExecuteViewer(1));
    EXPECT_FALSE(monitor.MessagePost(kMsgBytesSent, 1, 1));
    EXPECT_FALSE(monitor.HandleMessagePost(kMsgJobStart, 1));

    Child viewer("portwise", {"watch"});
    ASSERT_EQ(viewer.readLine(), "watching");
    // The viewer is running and a path is set, so the user name alone causes the refusal. Once the
    // name is reset, the same call succeeds.
    winplat::setThreadUserName("SYSTEM");
    EXPECT_FALSE(monitor.ExecuteViewer(1));
    winplat::setThreadUserName(nullptr);
    EXPECT_TRUE(monitor.ExecuteViewer(1));
    viewer.kill(SIGTERM);
    EXPECT_EQ(viewer.wait(), 0);

    EXPECT_FALSE(monitor.InitInterfaceEx(""));
    EXPECT_EQ(CmDisablePrintMonitor(), 1);
    // The same path was accepted above; after CmDisablePrintMonitor it is refused.
    EXPECT_FALSE(monitor.InitInterfaceEx("/opt/portwise/jobwatch"));
    EXPECT_FALSE(CMonIntf().InitInterface(nullptr));
}

TEST(MonIntf, TheSeparateJobMonitorProgramTakesOver) {
    TempHome home;
    Child viewer("portwise", {"watch"});
    ASSERT_EQ(viewer.readLine(), "watching");
    CMonIntf monitor;
    ASSERT_TRUE(monitor.InitInterfaceEx("/opt/portwise/jobwatch"));
    EXPECT_TRUE(monitor.ExecuteViewer(1));
    // The running viewer does not count as the separate job monitor.
    EXPECT_FALSE(monitor.IsRunningJobMonitor());
    {
        // The "ready" line shows that the window exists before it is looked for. The block ends
        // this child before the next one starts, as the check there relies on this window being
        // gone.
        Child other("winplat_probe", {"window", "JobLister", "Orvalis Job Moitor デバイスボード"});
        ASSERT_EQ(other.readLine().rfind("ready ", 0), 0u);
        EXPECT_TRUE(monitor.IsRunningJobMonitor());
        EXPECT_FALSE(monitor.ExecuteViewer(1));  // job display is left to that program
    }
    {
        Child similar("winplat_probe", {"window", "JobLister", "Orvalis Job Moitor"});
        ASSERT_EQ(similar.readLine().rfind("ready ", 0), 0u);
        EXPECT_FALSE(monitor.IsRunningJobMonitor());  // titles are compared exactly
    }
    viewer.kill(SIGTERM);
    EXPECT_EQ(viewer.wait(), 0);
}

TEST(MonIntf, AWriterGoesOnWhenTheReaderDiedHoldingTheMutex) {
    TempHome home;
    CMonIntf monitor;
    ASSERT_TRUE(monitor.InitInterfaceEx("/opt/portwise/jobwatch"));
    {
        // The child takes the named mutex that SetPrinterInfoToMap needs before it may write to
        // the map.
        Child reader("winplat_probe", {"mutex-hold", "TarelMonitorMutex"});
        ASSERT_EQ(reader.readLine(), "held");
        // A reader that hangs: the update is skipped after a bounded wait.
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(monitor.SetPrinterInfoToMap("/nowhere"));
        // Ten seconds is only the test's upper limit, not the length of the wait itself.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        // SIGKILL leaves the reader no chance to release the mutex, so the next writer finds it
        // abandoned. It must treat that as having got the mutex, or one dead reader would stop the
        // updates for good.
        reader.kill(SIGKILL);
        reader.wait();
    }
    EXPECT_TRUE(monitor.SetPrinterInfoToMap("/nowhere"));
    // The second call shows that the mutex stays usable after it was taken over.
    EXPECT_TRUE(monitor.SetPrinterInfoToMap("/nowhere"));
}

TEST(MonIntf, ViewerPathFromTheProductKey) {
    TempHome home;
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarel\\Portwise", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Registry sizes count the terminating null: 13 characters and 1 make 14 here, and 8 and 1
    // make 9 for "Viewer" below.
    RegSetValueExA(key, "InstallFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>("/opt/portwise"),
                   14);
    CMonIntf monitor;
    EXPECT_FALSE(monitor.InitInterface("SOFTWARE\\Tarel\\Portwise"));  // no "Viewer" yet
    RegSetValueExA(key, "Viewer", 0, REG_SZ, reinterpret_cast<const BYTE*>("jobwatch"), 9);
    RegCloseKey(key);
    EXPECT_TRUE(monitor.InitInterface("SOFTWARE\\Tarel\\Portwise"));
    // Succeeds only with a viewer path set, so it confirms that InitInterface stored one from the
    // two values.
    EXPECT_TRUE(monitor.ExecuteViewer(0));
}

}  // namespace
