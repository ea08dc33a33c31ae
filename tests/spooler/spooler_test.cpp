// The spooler core with a probe port monitor: job bytes, job control from another process,
// transceive access and printers seen across processes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "needs.h"
#include "portkit/spooler_queries.h"
#include "probemon.h"
#include "spooler/server.h"
#include "spooler/winspool.h"
#include "spooler/wire.h"
#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::binFolder;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempHome;

// Longest a test waits for the spooler to do something.
constexpr auto kPatience = std::chrono::seconds(20);

template <typename Condition>
bool eventually(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return data;
}

// A transceive call to the built-in file-port monitor with a port name: its status.
DWORD localPortCall(LPCWSTR verb, const std::string& path) {
    std::u16string wide = winplat::utf8ToWide(path);
    HANDLE xcv = nullptr;
    PRINTER_DEFAULTSA admin{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
    if (!OpenPrinterA(const_cast<LPSTR>(",XcvMonitor Local Port"), &xcv, &admin)) return ~0u;
    DWORD needed = 0, status = ~0u;
    XcvDataW(xcv, verb, reinterpret_cast<BYTE*>(wide.data()),
             static_cast<DWORD>((wide.size() + 1) * 2), nullptr, 0, &needed, &status);
    ClosePrinter(xcv);
    return status;
}

// A printer `name` on a new file port `path`, opened (null when either could not be made).
HANDLE addFilePrinter(const char* name, std::string path) {
    if (localPortCall(u"AddPort", path) != 0) return nullptr;
    PRINTER_INFO_2A info{};
    info.pPrinterName = const_cast<LPSTR>(name);
    info.pPortName = path.data();
    return AddPrinterA(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
}

class SpoolerWithProbe : public ::testing::Test {
protected:
    void SetUp() override {
        HKEY key;
        ASSERT_EQ(
            RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                            "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Probe Monitor", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        std::string driver = binFolder() + "/testplugins/probemon.mon";
        RegSetValueExA(key, "Driver", 0, REG_SZ, reinterpret_cast<const BYTE*>(driver.c_str()),
                       static_cast<DWORD>(driver.size() + 1));
        RegCloseKey(key);
        ASSERT_TRUE(spooler.start());
        ASSERT_TRUE(server.start());
        auto entry = reinterpret_cast<void* (*)()>(
            GetProcAddress(GetModuleHandleA("probemon.mon"), "probeState"));
        ASSERT_NE(entry, nullptr);
        probe = static_cast<ProbeState*>(entry());

        PRINTER_INFO_2A info{};
        info.pPrinterName = const_cast<LPSTR>("lp");
        info.pPortName = const_cast<LPSTR>("probe:");  // ports match without regard to case
        HANDLE added = AddPrinterA(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
        ASSERT_NE(added, nullptr) << GetLastError();
        ClosePrinter(added);
        ASSERT_TRUE(OpenPrinterA(const_cast<LPSTR>("LP"), &printer, nullptr));
    }
    void TearDown() override {
        if (probe) setHold(false);
        if (printer) ClosePrinter(printer);
        server.stop();
        spooler.stop();
    }

    DWORD submit(const std::string& data, size_t piece = 7777) {
        DOC_INFO_1A doc{const_cast<LPSTR>("report.ps"), nullptr, const_cast<LPSTR>("RAW")};
        DWORD id = StartDocPrinterA(printer, 1, reinterpret_cast<LPBYTE>(&doc));
        EXPECT_NE(id, 0u);
        for (size_t at = 0; at < data.size(); at += piece) {
            DWORD written = 0;
            DWORD n = static_cast<DWORD>(std::min(piece, data.size() - at));
            EXPECT_TRUE(WritePrinter(printer, const_cast<char*>(data.data() + at), n, &written));
            EXPECT_EQ(written, n);
        }
        EXPECT_TRUE(EndDocPrinter(printer));
        return id;
    }
    spool::JobOutcome outcome(DWORD id) {
        spool::JobOutcome o = spool::JobOutcome::kPending;
        eventually([&] {
            spool::service()->jobOutcome(id, o);
            return o != spool::JobOutcome::kPending;
        });
        return o;
    }
    void setHold(bool on) {
        std::lock_guard guard(probe->lock);
        probe->hold = on;
        probe->changed.notify_all();
    }
    int writesEntered() {
        std::lock_guard guard(probe->lock);
        return probe->writesEntered;
    }
    std::vector<DWORD> seen() {
        std::lock_guard guard(probe->lock);
        return probe->seenStatus;
    }
    // The job control command as a person gives it, from another process.
    int control(const std::string& verb, DWORD id) {
        RunResult r = runProgram("portwise", {"job", verb, "lp", std::to_string(id)});
        EXPECT_EQ(r.err, "");
        return r.exitCode;
    }
    DWORD jobStatus(DWORD id) {
        BYTE buffer[2048];
        DWORD needed = 0;
        if (!GetJobA(printer, id, 1, buffer, sizeof buffer, &needed)) return 0;
        return reinterpret_cast<JOB_INFO_1A*>(buffer)->Status;
    }

    TempHome home;
    spool::Spooler spooler;
    spool::SpoolerServer server{spooler};
    ProbeState* probe = nullptr;
    HANDLE printer = nullptr;
};

TEST_F(SpoolerWithProbe, JobBytesReachWritePortInOrder) {
    std::string data = pattern(1000003);
    DWORD id = submit(data);
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    std::lock_guard guard(probe->lock);
    EXPECT_TRUE(probe->data == data) << probe->data.size() << " of " << data.size() << " bytes";
    EXPECT_EQ(probe->events,
              (std::vector<std::string>{"open", "start " + std::to_string(id), "end", "close"}));
    EXPECT_GE(probe->seenStatus.size(), 16u);  // the job went out in pieces
    // Each block was where the spooler said it lies in its spool file, and no wider stretch of
    // the buffer was named; outside a WritePort call nothing is.
    EXPECT_TRUE(probe->fromSpoolFile == data) << probe->fromSpoolFile.size() << " bytes";
    EXPECT_EQ(probe->widerBlocksNamed, 0);
    HANDLE file = nullptr;
    uint64_t at = 0;
    EXPECT_FALSE(winspool::spoolFileOfBlock(data.data(), 10, &file, &at));
    EXPECT_TRUE(probe->seenStatus.front() & JOB_STATUS_PRINTING);
}

TEST_F(SpoolerWithProbe, PauseAndResumeFromAnotherProcess) {
    setHold(true);
    std::string data = pattern(300000);
    DWORD id = submit(data);
    ASSERT_TRUE(eventually([&] { return writesEntered() == 1; }));
    ASSERT_EQ(control("pause", id), 0);
    EXPECT_TRUE(jobStatus(id) & JOB_STATUS_PAUSED);
    setHold(false);
    ASSERT_TRUE(eventually([&] { return !seen().empty(); }));
    EXPECT_TRUE(seen()[0] & JOB_STATUS_PAUSED);  // the monitor saw it through GetJobA
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(writesEntered(), 1);  // nothing more while paused

    ASSERT_EQ(control("resume", id), 0);
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    std::lock_guard guard(probe->lock);
    EXPECT_TRUE(probe->data == data);
    EXPECT_FALSE(probe->seenStatus.back() & JOB_STATUS_PAUSED);
}

// A job goes to its port once it has data: one held between StartDocPrinter and its first write
// (as "portwise print --hold" does) has not begun anywhere, and goes whole once resumed.
TEST_F(SpoolerWithProbe, AJobHeldBeforeItsFirstWriteWaitsForItsResume) {
    DOC_INFO_1A doc{const_cast<LPSTR>("held.ps"), nullptr, const_cast<LPSTR>("RAW")};
    DWORD id = StartDocPrinterA(printer, 1, reinterpret_cast<LPBYTE>(&doc));
    ASSERT_NE(id, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(control("pause", id), 0);
    std::string data = pattern(200000);
    DWORD written = 0;
    DWORD size = static_cast<DWORD>(data.size());
    ASSERT_TRUE(WritePrinter(printer, const_cast<char*>(data.data()), size, &written));
    ASSERT_TRUE(EndDocPrinter(printer));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard guard(probe->lock);
        EXPECT_TRUE(probe->events.empty()) << probe->events.front();
    }
    ASSERT_EQ(control("resume", id), 0);
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    std::lock_guard guard(probe->lock);
    EXPECT_TRUE(probe->data == data);
    EXPECT_EQ(probe->events,
              (std::vector<std::string>{"open", "start " + std::to_string(id), "end", "close"}));
    EXPECT_FALSE(probe->seenStatus.front() & JOB_STATUS_PAUSED);
}

TEST_F(SpoolerWithProbe, CancelFromAnotherProcessStopsTheTransfer) {
    setHold(true);
    std::string data = pattern(300000);
    DWORD id = submit(data);
    ASSERT_TRUE(eventually([&] { return writesEntered() == 1; }));
    ASSERT_EQ(control("cancel", id), 0);
    setHold(false);
    EXPECT_EQ(outcome(id), spool::JobOutcome::kCancelled);
    std::lock_guard guard(probe->lock);
    ASSERT_FALSE(probe->seenStatus.empty());
    EXPECT_TRUE(probe->seenStatus[0] & JOB_STATUS_DELETING);
    EXPECT_LT(probe->data.size(), data.size());
    EXPECT_EQ(probe->events.back(), "close");  // the port was ended and closed all the same
}

TEST_F(SpoolerWithProbe, RestartFromAnotherProcessSendsTheJobAgainInFull) {
    setHold(true);
    std::string data = pattern(300000);
    DWORD id = submit(data);
    ASSERT_TRUE(eventually([&] { return writesEntered() == 1; }));
    ASSERT_EQ(control("restart", id), 0);
    setHold(false);
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    std::lock_guard guard(probe->lock);
    EXPECT_TRUE(probe->seenStatus[0] & JOB_STATUS_RESTART);
    std::string start = "start " + std::to_string(id);
    EXPECT_EQ(std::count(probe->events.begin(), probe->events.end(), start), 2);
    EXPECT_TRUE(probe->data == data)
        << probe->data.size();  // the second attempt, from the first byte
}

// A monitor that removes its jobs itself decides how each ended: sent only when it says the
// printer took the job; otherwise failed, with its status text as the reason, for the client
// that waits and in the list of recent jobs.
TEST_F(SpoolerWithProbe, AJobIsSentOnlyWhenItsMonitorSaysSo) {
    DWORD sent = submit(pattern(1000));
    EXPECT_EQ(outcome(sent), spool::JobOutcome::kSent);
    {
        std::lock_guard guard(probe->lock);
        probe->failWith = "refused by the printer (127.0.0.1:515)";
    }
    DWORD failed = submit(pattern(1000));
    EXPECT_EQ(outcome(failed), spool::JobOutcome::kFailed);
    spool::JobEnd end;
    ASSERT_EQ(spool::service()->jobEnd(failed, end), ERROR_SUCCESS);
    EXPECT_EQ(end.reason, "refused by the printer (127.0.0.1:515)");
    EXPECT_EQ(end.printer, "lp");

    std::string file = home.path() + "/doc.ps";
    testing_support::writeFile(file, "%!PS\n");
    RunResult printed = runProgram("portwise", {"print", "lp", file, "--wait"});
    EXPECT_EQ(printed.exitCode, 1);
    EXPECT_NE(printed.err.find("failed: refused by the printer (127.0.0.1:515)"), std::string::npos)
        << printed.err;
    RunResult done = runProgram("portwise", {"jobs", "--done"});
    EXPECT_NE(done.out.find(std::to_string(sent) + "\tlp\treport.ps\tsent\t"), std::string::npos)
        << done.out;
    EXPECT_NE(done.out.find(std::to_string(failed) + "\tlp\treport.ps\tfailed\t"),
              std::string::npos)
        << done.out;
    EXPECT_NE(done.out.find("\trefused by the printer (127.0.0.1:515)\n"), std::string::npos);
}

// Jobs outlive the spooler: a queued job and a running one come back at the next start (the
// running one from its first byte, with the monitor told that its transfer was abandoned); files
// of jobs nobody knows are removed.
TEST_F(SpoolerWithProbe, JobsOutliveTheSpooler) {
    std::string running = pattern(300000), queued = pattern(50000) + "queued";
    setHold(true);
    DWORD runningId = submit(running);
    ASSERT_TRUE(eventually([&] { return writesEntered() == 1; }));
    DWORD queuedId = submit(queued);
    ASSERT_EQ(control("pause", queuedId), 0);
    std::string folder = winplat::stateFolder() + "/spool";
    testing_support::writeFile(folder + "/999.spl", "nobody's");
    // The probe stays loaded while the spooler is down, so that what it saw can be read.
    HMODULE keep = LoadLibraryA((binFolder() + "/testplugins/probemon.mon").c_str());
    ASSERT_NE(keep, nullptr);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // while stop() waits
        setHold(false);
    });
    spooler.stop();
    release.join();
    {
        std::lock_guard guard(probe->lock);
        EXPECT_TRUE(probe->endStatus & JOB_STATUS_RESTART) << probe->endStatus;
    }

    ASSERT_TRUE(spooler.start());
    FreeLibrary(keep);
    EXPECT_FALSE(std::filesystem::exists(folder + "/999.spl"));
    EXPECT_EQ(outcome(runningId), spool::JobOutcome::kSent);
    {
        std::lock_guard guard(probe->lock);
        EXPECT_TRUE(probe->data == running) << probe->data.size();
    }
    EXPECT_TRUE(jobStatus(queuedId) & JOB_STATUS_PAUSED);
    ASSERT_EQ(control("resume", queuedId), 0);
    EXPECT_EQ(outcome(queuedId), spool::JobOutcome::kSent);
    std::lock_guard guard(probe->lock);
    EXPECT_TRUE(probe->data == queued);
}

// A job whose port is not there, or cannot begin it, is held with the reason, never tried for ever
// behind the user's back; it stays queued and goes whole once resumed. A monitor registered while
// the spooler runs is loaded when a job or call needs it.
TEST_F(SpoolerWithProbe, AJobItsPortCannotBeginIsHeldUntilResumed) {
    HMODULE keep = LoadLibraryA((binFolder() + "/testplugins/probemon.mon").c_str());
    ASSERT_NE(keep, nullptr);
    const char* monitorKey = "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Probe Monitor";
    std::string driver = binFolder() + "/testplugins/probemon.mon";
    spooler.stop();
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, monitorKey, 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueA(key, "Driver"), ERROR_SUCCESS);
    ASSERT_TRUE(spooler.start());  // the printer stays; its port has no monitor now

    auto held = [&](DWORD id, std::string& text) {
        BYTE buffer[4096];
        DWORD needed = 0;
        if (!GetJobA(printer, id, 1, buffer, sizeof buffer, &needed)) return false;
        auto* info = reinterpret_cast<JOB_INFO_1A*>(buffer);
        text = info->pStatus ? info->pStatus : "";
        DWORD bits = JOB_STATUS_PAUSED | JOB_STATUS_ERROR;
        return (info->Status & bits) == bits && !(info->Status & JOB_STATUS_PRINTING);
    };
    std::string data = pattern(100000), text;
    DWORD id = submit(data);
    ASSERT_TRUE(eventually([&] { return held(id, text); }));
    EXPECT_NE(text.find("the port PROBE: does not exist"), std::string::npos) << text;
    std::string log = testing_support::readFile(winplat::stateFolder() + "/spooler.log");
    EXPECT_NE(log.find("job " + std::to_string(id) + ", port PROBE:"), std::string::npos) << log;
    EXPECT_NE(log.find("held until resumed or cancelled"), std::string::npos) << log;

    ASSERT_EQ(
        RegSetValueExA(key, "Driver", 0, REG_SZ, reinterpret_cast<const BYTE*>(driver.c_str()),
                       static_cast<DWORD>(driver.size() + 1)),
        ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(control("resume", id), 0);
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    {
        std::lock_guard guard(probe->lock);
        EXPECT_TRUE(probe->data == data);
    }

    // A port that is there but cannot begin the job: a file port whose folder is missing.
    std::string folder = home.path() + "/missing", file = folder + "/out.prn";
    HANDLE probePrinter = printer;
    printer = addFilePrinter("file", file);
    ASSERT_NE(printer, nullptr) << GetLastError();
    DWORD second = submit(data);
    ASSERT_TRUE(eventually([&] { return held(second, text); }));
    EXPECT_NE(text.find("could not begin the job: "), std::string::npos) << text;
    std::filesystem::create_directory(folder);
    RunResult resumed = runProgram("portwise", {"job", "resume", "file", std::to_string(second)});
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_EQ(outcome(second), spool::JobOutcome::kSent);
    EXPECT_TRUE(testing_support::readFile(file) == data);
    ClosePrinter(printer);
    printer = probePrinter;
    FreeLibrary(keep);
}

// A port that a printer uses is not deleted (ERROR_BUSY); once no printer uses it, it goes.
TEST_F(SpoolerWithProbe, APortAPrinterUsesIsNotDeleted) {
    std::string file = home.path() + "/busy.prn";
    HANDLE added = addFilePrinter("busy", file);
    ASSERT_NE(added, nullptr) << GetLastError();
    EXPECT_EQ(localPortCall(u"DeletePort", file), static_cast<DWORD>(ERROR_BUSY));
    EXPECT_TRUE(DeletePrinter(added));
    ClosePrinter(added);
    EXPECT_EQ(localPortCall(u"DeletePort", file), 0u);
}

// A program that ends before its document does: the job fails with that reason, and the monitor,
// which had begun sending it, is told at its end that the job is being deleted.
TEST_F(SpoolerWithProbe, ADocumentItsProgramAbandonsFails) {
    RunResult r = runProgram("spool_probe", {"abandon", "lp", "100000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    DWORD id = static_cast<DWORD>(std::stoul(r.out));
    EXPECT_EQ(outcome(id), spool::JobOutcome::kFailed);
    spool::JobEnd end;
    spool::service()->jobEnd(id, end);
    EXPECT_NE(end.reason.find("not finished"), std::string::npos) << end.reason;
    // A job goes to its port once it has data, so the port may have begun it before the
    // program's end was noticed, or not at all; a port that began it saw it being deleted.
    std::lock_guard guard(probe->lock);
    bool begun = std::find(probe->events.begin(), probe->events.end(),
                           "start " + std::to_string(id)) != probe->events.end();
    if (begun) {
        EXPECT_TRUE(probe->endStatus & JOB_STATUS_DELETING) << probe->endStatus;
    }
}

// What is not a readable document is refused with its reason, and a job whose document could not
// be read whole is cancelled, never sent; printer names are text a person can read back.
TEST_F(SpoolerWithProbe, BadDocumentsAndPrinterNamesAreRefusedClearly) {
    RunResult folder = runProgram("portwise", {"print", "lp", home.path(), "--wait"});
    EXPECT_EQ(folder.exitCode, 1);
    EXPECT_NE(folder.err.find("not a regular file"), std::string::npos) << folder.err;
    RunResult unreadable = runProgram("portwise", {"print", "lp", "/proc/self/mem", "--wait"});
    EXPECT_EQ(unreadable.exitCode, 1);
    EXPECT_NE(unreadable.err.find("cannot read /proc/self/mem"), std::string::npos)
        << unreadable.err;
    // The spooler ends the abandoned job when it notices its client went away: soon, not at once.
    std::vector<spool::JobEnd> ended;
    for (int i = 0; i < 100 && ended.empty(); ++i) {
        spool::service()->recentJobs(ended);
        if (ended.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(ended.empty());
    // The client cancels the document it could not read; when it is gone before its cancel
    // arrives, the spooler fails the unfinished document itself. Either way it is never sent.
    EXPECT_TRUE(ended.back().outcome == spool::JobOutcome::kCancelled ||
                ended.back().outcome == spool::JobOutcome::kFailed)
        << ended.back().reason;
    EXPECT_TRUE(probe->data.empty());

    for (std::string bad :
         {std::string("two\nlines"), std::string("a,b"), std::string("a\\b"), std::string("bell\a"),
          std::string("\xff\xfe"), std::string(221, 'x')}) {
        RunResult added = runProgram("portwise", {"printer", "add", bad, "probe:"});
        EXPECT_EQ(added.exitCode, 1) << bad;
        EXPECT_NE(added.err.find("cannot add printer"), std::string::npos) << added.err;
    }
    EXPECT_EQ(runProgram("portwise", {"printer", "add", "B\xc3\xbcro 2", "probe:"}).exitCode, 0);
    EXPECT_NE(runProgram("portwise", {"printer", "list"}).out.find("B\xc3\xbcro 2\tPROBE:"),
              std::string::npos);
}

TEST_F(SpoolerWithProbe, CommonLibraryQueriesReadTheRunningJob) {
    setHold(true);
    std::string data = pattern(200000);
    DWORD id = submit(data);
    ASSERT_TRUE(eventually([&] { return writesEntered() == 1; }));

    DWORD status = 0;
    EXPECT_TRUE(GetPrinterStatus(printer, &status));
    EXPECT_TRUE(status & PRINTER_STATUS_PRINTING);
    EXPECT_TRUE(GetJobStatus(printer, id, &status));
    EXPECT_TRUE(status & JOB_STATUS_PRINTING);
    EXPECT_EQ(GetJobSize(printer, id), data.size());
    EXPECT_TRUE(IsTrueJob(printer, id));
    EXPECT_TRUE(SetJobStatusString(printer, id, "Sending to the printer"));
    BYTE buffer[2048];
    DWORD needed = 0;
    ASSERT_TRUE(GetJobA(printer, id, 1, buffer, sizeof buffer, &needed));
    EXPECT_STREQ(reinterpret_cast<JOB_INFO_1A*>(buffer)->pStatus, "Sending to the printer");

    ASSERT_TRUE(SetJobA(printer, id, 0, nullptr, JOB_CONTROL_CANCEL));
    EXPECT_FALSE(IsTrueJob(printer, id));  // being deleted
    setHold(false);
    EXPECT_EQ(outcome(id), spool::JobOutcome::kCancelled);

    // A job that is gone: the size query itself fails, which is not a size either.
    status = 7;
    EXPECT_FALSE(GetJobStatus(printer, id, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(GetJobSize(printer, id), 0u);
    EXPECT_FALSE(IsTrueJob(printer, id));
    EXPECT_FALSE(SetJobStatusString(printer, id, "x"));
    EXPECT_FALSE(GetPrinterStatus(reinterpret_cast<HANDLE>(0x7777), &status));
}

TEST_F(SpoolerWithProbe, JobsCarryTheDeviceModeTheirHandleWasOpenedWith) {
    DEVMODEA mode{};
    mode.dmSize = sizeof mode;
    mode.dmCopies = 3;
    PRINTER_DEFAULTSA defaults{nullptr, &mode, PRINTER_ACCESS_USE};
    HANDLE withMode = nullptr;
    ASSERT_TRUE(OpenPrinterA(const_cast<LPSTR>("lp"), &withMode, &defaults));
    std::swap(printer, withMode);
    setHold(true);
    DWORD id = submit(pattern(100));
    std::swap(printer, withMode);
    DWORD plain = submit(pattern(100));
    BYTE buffer[4096];
    DWORD needed = 0;
    ASSERT_TRUE(GetJobA(printer, id, 2, buffer, sizeof buffer, &needed));
    auto* job = reinterpret_cast<JOB_INFO_2A*>(buffer);
    ASSERT_NE(job->pDevMode, nullptr);
    EXPECT_EQ(job->pDevMode->dmCopies, 3);
    EXPECT_EQ(job->pDevMode->dmSize, sizeof(DEVMODEA));
    ASSERT_TRUE(GetJobA(printer, plain, 2, buffer, sizeof buffer, &needed));
    EXPECT_EQ(reinterpret_cast<JOB_INFO_2A*>(buffer)->pDevMode, nullptr);
    ClosePrinter(withMode);
    setHold(false);
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    EXPECT_EQ(outcome(plain), spool::JobOutcome::kSent);
}

TEST_F(SpoolerWithProbe, PrintersAddedInOneProcessAreListedInAnother) {
    RunResult added = runProgram("portwise", {"printer", "add", "lp2", home.path() + "/out.prn"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    DWORD needed = 0, returned = 0;
    EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &returned);
    std::vector<BYTE> buffer(needed);
    ASSERT_TRUE(
        EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, buffer.data(), needed, &needed, &returned));
    ASSERT_EQ(returned, 2u);
    auto* printers = reinterpret_cast<PRINTER_INFO_2A*>(buffer.data());
    EXPECT_STREQ(printers[1].pPrinterName, "lp2");
    EXPECT_EQ(printers[1].pPortName, home.path() + "/out.prn");

    RunResult listed = runProgram("spool_probe", {"enum-printers"});
    EXPECT_EQ(listed.out, "lp PROBE:\nlp2 " + home.path() + "/out.prn\n");
}

TEST_F(SpoolerWithProbe, PortChangesNeedAdministerRights) {
    if (geteuid() != 0) SKIP_OUTSIDE_CI("needs root to act as another user");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        // Asking for administer rights without having them fails at the open.
        {{"--nobody", "xcv", ",XcvMonitor Probe Monitor", "1", "Configure", ""}, "open 5\n"},
        // Without them, the monitor refuses what changes ports and answers the rest.
        {{"--nobody", "xcv", ",XcvMonitor Probe Monitor", "2", "Configure", ""},
         "open 0\nConfigure 5\n"},
        {{"--nobody", "xcv", ",XcvMonitor Probe Monitor", "2", "Echo", "hi"}, "open 0\nEcho 0\n"},
        {{"--nobody", "xcv", ",XcvMonitor Local Port", "2", "AddPort", "/tmp/x.prn"},
         "open 0\nAddPort 5\n"},
        {{"--nobody", "xcv", ",XcvPort PROBE:", "2", "Configure", ""}, "open 0\nConfigure 5\n"},
        {{"--nobody", "add-printer", "evil", "PROBE:"}, "add 5\n"},
        // Root has them.
        {{"xcv", ",XcvMonitor Probe Monitor", "1", "Configure", ""}, "open 0\nConfigure 0\n"},
        {{"xcv", ",XcvMonitor Nothing", "1", "Configure", ""}, "open 3000\n"},
    };
    for (auto& c : cases) {
        RunResult r = runProgram("spool_probe", c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[1] << " " << c.args[2] << " " << c.args[3];
    }
}

TEST(SpoolerClient, CallsFailClearlyWhenNoSpoolerRuns) {
    TempHome home;
    HANDLE h = nullptr;
    EXPECT_FALSE(OpenPrinterA(const_cast<LPSTR>("lp"), &h, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
    RunResult r = runProgram("portwise", {"printer", "list"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "portwise: the spooler is not running: `portwise spooler start`\n");
}

}  // namespace

namespace {

// A value of this process's status file, in its own unit ("Threads", "VmSize" in kB).
long processStatus(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    return -1;
}

// One client call on a connection of its own: the spooler's process id.
bool statusCall() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = spool::socketName();
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    uint32_t request[2] = {4, static_cast<uint32_t>(spool::Op::kStatus)};
    uint32_t reply[3] = {};
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
              write(fd, request, sizeof request) == sizeof request &&
              recv(fd, reply, sizeof reply, MSG_WAITALL) == sizeof reply && reply[1] == 0 &&
              reply[2] == static_cast<uint32_t>(getpid());
    close(fd);
    return ok;
}

// A daemon polled by a status view for months: every connection's thread and descriptor go when
// the connection ends, so that neither threads nor memory pile up over 100,000 calls.
TEST(SpoolerServerSoak, LetsGoOfEveryConnection) {
    TempHome home;
    spool::Spooler spooler;
    spool::SpoolerServer server(spooler);
    ASSERT_TRUE(spooler.start());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(statusCall());
    long threads = processStatus("Threads"), size = processStatus("VmSize");
    int failed = 0;
    for (int call = 0; call < 100000; ++call) failed += statusCall() ? 0 : 1;
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(eventually([&] { return processStatus("Threads") <= threads + 1; }))
        << processStatus("Threads") << " threads, " << threads << " before";
    // A thread kept per connection would hold its stack: gigabytes by now.
    EXPECT_LT(processStatus("VmSize") - size, 256L * 1024) << "kB";
    server.stop();
    spooler.stop();
}

}  // namespace
