// Jobs and the spooler's own failures: a spooler killed in the middle of a job, a spool folder
// that fills up while a job is sent, finishes that end at once when the job is cancelled or the
// spooler stops, a printer that is retried for ever, and printers reached over IPv6.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "child_process.h"
#include "fault_fixture.h"
#include "needs.h"

namespace {

using fault_testing::document;
using fault_testing::FaultFixture;
using fault_testing::PortSettings;
using fault_testing::Protocol;
using testing_support::ConnectionEnd;
using testing_support::Fault;
using testing_support::FaultPeer;
using testing_support::FaultPeerOptions;
using testing_support::PeerConnection;
using testing_support::PeerRole;
using testing_support::runProgram;
using testing_support::RunResult;
using Outcome = spool::JobOutcome;
using namespace std::chrono_literals;

// Longest a test waits for something the suite does within seconds.
constexpr auto kPatience = 60s;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// What the printer received on its connection `index` so far (empty while there is none).
PeerConnection connection(FaultPeer& peer, size_t index) {
    auto all = peer.connections();
    return index < all.size() ? all[index] : PeerConnection{};
}

RunResult portwise(const std::vector<std::string>& args) {
    return runProgram("portwise", args);
}

// The suite's monitor registered from the build and a spooler started: its pid, 0 on failure.
int startWithTheMonitor() {
    HKEY key;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tarel Portwise 2.0", 0,
                    nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    std::string driver = testing_support::binFolder() + "/libportmux.so";
    RegSetValueExA(key, "Driver", 0, REG_SZ, reinterpret_cast<const BYTE*>(driver.c_str()),
                   static_cast<DWORD>(driver.size() + 1));
    RegCloseKey(key);
    RunResult started = portwise({"spooler", "start"});
    EXPECT_EQ(started.exitCode, 0) << started.err;
    size_t at = started.out.find("pid ");
    return started.exitCode == 0 && at != std::string::npos ? std::stoi(started.out.substr(at + 4))
                                                             : 0;
}

// kill -9 of the spooler while a RAW job is on its way: the printer sees a reset, never a normal
// end of a partial document; after the restart the job is sent again whole, and nothing of it is
// left in the spool folder.
TEST(SpoolerKilled, TheJobIsAbortedAtThePrinterAndSentWholeAfterTheRestart) {
    testing_support::TempHome home;
    FaultPeerOptions options;
    options.bytesPerSecond = 8u << 20;  // a slow printer: the job is still on its way when killed
    FaultPeer printer(options);
    int pid = startWithTheMonitor();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(
        portwise({"port", "add", "raw", "127.0.0.1", "--port", std::to_string(printer.port())})
            .exitCode,
        0);
    ASSERT_EQ(portwise({"printer", "add", "raw", "127.0.0.1_RAW"}).exitCode, 0);
    std::string data = document(24u << 20), file = home.path() + "/job.bin";
    std::ofstream(file, std::ios::binary) << data;
    RunResult printed = portwise({"print", "raw", file});
    ASSERT_EQ(printed.out, "job 1 queued on raw\n") << printed.err;

    ASSERT_TRUE(eventually([&] { return connection(printer, 0).bytes.size() >= (2u << 20); }));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return connection(printer, 0).end != ConnectionEnd::kOpen; }));
    PeerConnection first = connection(printer, 0);
    EXPECT_EQ(first.end, ConnectionEnd::kReset);
    EXPECT_LT(first.bytes.size(), data.size());

    RunResult started = portwise({"spooler", "start"});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    ASSERT_TRUE(printer.waitForEnded(2, kPatience));
    PeerConnection second = connection(printer, 1);
    EXPECT_EQ(second.end, ConnectionEnd::kClosedNormally);
    EXPECT_TRUE(second.bytes == data) << second.bytes.size() << " of " << data.size();
    ASSERT_TRUE(eventually([&] {
        return portwise({"jobs", "--done"}).out.find("1\traw\tjob.bin\tsent\t") == 0;
    }));
    EXPECT_TRUE(std::filesystem::is_empty(winplat::stateFolder() + "/spool"));
    EXPECT_EQ(portwise({"spooler", "stop"}).exitCode, 0);
}

// kill -9 of the spooler while an IPP job is on its way, streamed and spooled: the printer sees a
// reset, never a normal end of a partial request; after the restart the job goes again, whole and
// once, and the HTTP client's copies of the killed spooler are gone from its temporary folder.
TEST(SpoolerKilled, AnIppJobIsAbortedAtThePrinterAndSentWholeOnceAfterTheRestart) {
    for (const char* mode : {"--streaming", "--spooled"}) {
        SCOPED_TRACE(mode);
        testing_support::TempHome home;
        FaultPeerOptions options;
        options.role = PeerRole::kIpp;
        options.bytesPerSecond = 8u << 20;  // still on its way when the spooler is killed
        FaultPeer printer(options);
        int pid = startWithTheMonitor();
        ASSERT_GT(pid, 0);
        std::string url = "http://127.0.0.1:" + std::to_string(printer.port()) + "/ipp/print";
        RunResult added = portwise({"port", "add", "ipp", url, mode, "--watch-jobs", "0"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
        ASSERT_EQ(portwise({"printer", "add", "ipp", url}).exitCode, 0);
        std::string data = document(24u << 20), file = home.path() + "/job.bin";
        std::ofstream(file, std::ios::binary) << data;
        ASSERT_EQ(portwise({"print", "ipp", file}).exitCode, 0);

        // The Print-Job's connection, by its place among the printer's connections.
        auto printJobs = [&] {
            std::vector<PeerConnection> found;
            for (auto& c : printer.connections())
                if (c.ippOperation == 0x0002) found.push_back(c);
            return found;
        };
        ASSERT_TRUE(eventually([&] {
            auto jobs = printJobs();
            return !jobs.empty() && jobs[0].bytes.size() >= (2u << 20);
        }));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return printJobs()[0].end != ConnectionEnd::kOpen; }));
        PeerConnection first = printJobs()[0];
        EXPECT_EQ(first.end, ConnectionEnd::kReset);
        EXPECT_FALSE(first.dataComplete);

        RunResult started = portwise({"spooler", "start"});
        ASSERT_EQ(started.exitCode, 0) << started.err;
        ASSERT_TRUE(eventually([&] {
            return portwise({"jobs", "--done"}).out.find("1\tipp\tjob.bin\tsent\t") == 0;
        }));
        std::vector<PeerConnection> jobs = printJobs();
        int whole = 0;
        for (auto& c : jobs) whole += c.dataComplete ? 1 : 0;
        EXPECT_EQ(whole, 1);
        EXPECT_TRUE(jobs.back().dataComplete && jobs.back().data == data)
            << jobs.back().data.size() << " of " << data.size();
        std::string leftover = "Http_temp_" + std::to_string(pid) + "_";
        for (auto& entry : std::filesystem::directory_iterator(winplat::tempFolder()))
            EXPECT_NE(entry.path().filename().string().rfind(leftover, 0), 0u) << entry.path();
        EXPECT_EQ(portwise({"spooler", "stop"}).exitCode, 0);
    }
}

// The spool folder fills up while the job, started while still spooling, is on its way: the job
// fails with the reason, the printer sees a reset, and the next job goes through.
TEST(SpoolFolder, FillingUpFailsTheJobAndAbortsItAtThePrinter) {
    if (geteuid() != 0) SKIP_OUTSIDE_CI("mounting a small spool folder needs root");
    FaultFixture f;
    std::string spool = winplat::stateFolder() + "/spool";
    std::filesystem::create_directories(spool);
    ASSERT_EQ(mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << errno;
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{spool};
    FaultPeerOptions options;
    options.bytesPerSecond = 2u << 20;
    auto printer = std::make_unique<FaultPeer>(options);
    f.startSpooler(0);
    f.addPrinter(Protocol::kRaw, "127.0.0.1", printer->port(), PortSettings{});

    std::string data = document(16u << 20);
    DOC_INFO_1A doc{const_cast<LPSTR>("big.bin"), nullptr, const_cast<LPSTR>("RAW")};
    DWORD id = StartDocPrinterA(f.printer, 1, reinterpret_cast<LPBYTE>(&doc));
    ASSERT_NE(id, 0u);
    bool refused = false;
    for (size_t at = 0; at < data.size() && !refused; at += 256u << 10) {
        DWORD written = 0;
        refused = !WritePrinter(f.printer, data.data() + at, 256u << 10, &written);
        std::this_thread::sleep_for(10ms);  // as an application does, a piece at a time
    }
    EXPECT_TRUE(refused);
    EndDocPrinter(f.printer);
    spool::JobEnd end = f.ending(id, kPatience);
    EXPECT_EQ(end.outcome, Outcome::kFailed);
    EXPECT_NE(end.reason.find("could not be spooled"), std::string::npos) << end.reason;
    ASSERT_TRUE(printer->waitForEnded(1, kPatience));
    PeerConnection aborted = connection(*printer, 0);
    EXPECT_EQ(aborted.end, ConnectionEnd::kReset);
    EXPECT_LT(aborted.bytes.size(), data.size());

    unsigned short port = printer->port();
    printer.reset();
    options.bytesPerSecond = 0;
    options.port = port;
    FaultPeer good(options);
    std::string next = document(100000);
    EXPECT_EQ(f.ending(f.submit(next), kPatience).outcome, Outcome::kSent);
    ASSERT_TRUE(good.waitForEnded(1, kPatience));
    EXPECT_TRUE(connection(good, 0).bytes == next);
    f.stop();
}

// A printer that has the whole document but never closes (it trickles bytes back): cancelling
// the job ends the wait at once.
TEST(Finish, ACancelEndsTheWaitForThePrintersClose) {
    FaultPeerOptions options;
    options.fault = Fault::kTrickleAfterEnd;
    FaultPeer printer(options);
    FaultFixture f;
    f.startSpooler(0);
    f.addPrinter(Protocol::kRaw, "127.0.0.1", printer.port(), PortSettings{});
    std::string data = document(200000);
    DWORD id = f.submit(data);
    ASSERT_TRUE(eventually([&] { return connection(printer, 0).bytes.size() == data.size(); }));
    std::this_thread::sleep_for(300ms);  // the transfer waits for the printer's close now
    auto cancelled = std::chrono::steady_clock::now();
    ASSERT_TRUE(SetJobA(f.printer, id, 0, nullptr, JOB_CONTROL_CANCEL));
    EXPECT_EQ(f.ending(id, kPatience).outcome, Outcome::kCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
    f.stop();
}

// The spooler stops while an LPR job that the server took waits for the server's close: the
// stop is quick, and the job counts as sent, so it is not sent again at the next start.
TEST(Finish, AStopDoesNotWaitForThePrinterNorSendTheJobAgain) {
    FaultPeerOptions options;
    options.role = PeerRole::kLpd;
    options.fault = Fault::kTrickleAfterEnd;
    FaultPeer printer(options);
    FaultFixture f;
    f.startSpooler(printer.port());
    PortSettings settings;
    f.addPrinter(Protocol::kLprSpooled, "127.0.0.1", 0, settings);
    DWORD id = f.submit(document(200000));
    ASSERT_TRUE(eventually([&] { return connection(printer, 0).dataComplete; }));
    std::this_thread::sleep_for(300ms);  // the final answer came; the close is waited for
    auto stopping = std::chrono::steady_clock::now();
    f.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
    EXPECT_TRUE(std::filesystem::is_empty(winplat::stateFolder() + "/spool"));
    ASSERT_TRUE(f.spooler.start());
    std::this_thread::sleep_for(1s);  // time enough for a second copy, which must not come
    EXPECT_EQ(printer.connections().size(), 1u);
    spool::JobEnd end;
    spool::service()->jobEnd(id, end);
    EXPECT_NE(end.outcome, Outcome::kPending);
    f.spooler.stop();
}

// A printer that refuses connections, with RetryInfinity: the job is tried for ever, and its
// status says what failed and when the next try comes.
TEST(RetryForEver, TheJobShowsTheErrorAndTheNextTry) {
    unsigned short port;
    {
        FaultPeer probe({});
        port = probe.port();  // nobody listens there once the probe is gone
    }
    FaultFixture f;
    f.startSpooler(0);
    PortSettings settings;
    settings.retryInfinity = 1;
    settings.retryInterval = 2;
    f.addPrinter(Protocol::kRaw, "127.0.0.1", port, settings);
    DWORD id = f.submit("waiting");
    std::string line;
    ASSERT_TRUE(eventually([&] {
        line = portwise({"jobs", "faulty"}).out;
        return line.find("Next try at") != std::string::npos;
    })) << line;
    EXPECT_EQ(line.rfind(std::to_string(id) + "\tfaulty\t", 0), 0u) << line;
    EXPECT_NE(line.find("error"), std::string::npos) << line;
    EXPECT_NE(line.find("refused the connection (127.0.0.1:" + std::to_string(port) + ")"),
              std::string::npos)
        << line;
    FaultPeerOptions options;
    options.port = port;
    FaultPeer printer(options);  // the printer comes back: the job goes through
    EXPECT_EQ(f.ending(id, kPatience).outcome, Outcome::kSent);
    f.stop();
}

// Nobody answers inside the spooler: the prompt service takes each retry question's default
// button, which stops the job, so a port that does not retry for ever fails the job in time.
TEST(Unattended, TheRetryQuestionsDefaultEndsTheJob) {
    unsigned short port;
    {
        FaultPeer probe({});
        port = probe.port();  // nobody listens there once the probe is gone
    }
    for (Protocol protocol : {Protocol::kRaw, Protocol::kLprStreamed, Protocol::kLprSpooled}) {
        SCOPED_TRACE(fault_testing::protocolName(protocol));
        FaultFixture f;
        f.startSpooler(port);
        winplat::setPromptHandler(nullptr);  // the prompt service answers
        f.addPrinter(protocol, "127.0.0.1", port, PortSettings{});
        spool::JobEnd end = f.ending(f.submit("nobody listens"), kPatience);
        EXPECT_EQ(end.outcome, Outcome::kFailed);
        EXPECT_NE(end.reason.find("refused the connection"), std::string::npos) << end.reason;
        f.stop();
    }
}

// Printers that listen on ::1 only get their jobs whole, over every protocol.
TEST(Ipv6, JobsReachPrintersOnTheIpv6Loopback) {
    for (Protocol protocol : {Protocol::kRaw, Protocol::kLprStreamed, Protocol::kLprSpooled}) {
        SCOPED_TRACE(fault_testing::protocolName(protocol));
        FaultPeerOptions options;
        options.ipv6 = true;
        options.role = protocol == Protocol::kRaw ? PeerRole::kRaw : PeerRole::kLpd;
        FaultPeer printer(options);
        FaultFixture f;
        f.startSpooler(printer.port());
        f.addPrinter(protocol, "::1", printer.port(), PortSettings{});
        std::string data = document(500000);
        EXPECT_EQ(f.ending(f.submit(data), kPatience).outcome, Outcome::kSent);
        ASSERT_TRUE(printer.waitForEnded(1, kPatience));
        PeerConnection c = connection(printer, 0);
        EXPECT_TRUE(protocol == Protocol::kRaw ? c.bytes == data : c.data == data);
        f.stop();
    }
}

}  // namespace
