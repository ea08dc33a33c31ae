// RAW printing through the spooler stand-in to a listener on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "needs.h"
#include "plugins/raw/raw_records.h"
#include "print_document.h"
#include "spooler/server.h"
#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::binFolder;
using testing_support::Child;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempHome;

// Besides the monitor's own values, which SetUp writes, the settings of each port lie under this
// key, as in "\Ports\printer1_RAW".
const std::string kMonitorKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tarel Portwise 2.0";

// A RAW listener: keeps what each connection sent; optionally resets the first connection after
// `resetAfter` bytes, or (`stall`) takes connections and never reads from them.
class RawListener {
public:
    // With port 0 the kernel picks a free port, and getsockname reads back which one it was. The
    // socket already listens when the constructor returns, so a sender can connect even before the
    // thread reaches accept.
    explicit RawListener(unsigned short port = 0, size_t resetAfter = 0, bool stall = false)
        : resetAfter_(resetAfter), stall_(stall) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        // Lets a listener bind a port that was in use a moment ago, as when a test opens one on a
        // number from freePort.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Connections are served one after another: the next is accepted once the current one has
        // ended. The loop ends when accept fails, which the destructor brings about.
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                if (stall_) {
                    // The connection stays open but unread, so the sender's data piles up in the
                    // socket buffers until its writes make no more progress. A close here would
                    // look like a printer that hung up instead.
                    held_.push_back(c);
                    continue;
                }
                std::string data;
                std::vector<char> buf(1 << 20);
                ssize_t n;
                while ((n = ::read(c, buf.data(), buf.size())) > 0) {
                    data.append(buf.data(), static_cast<size_t>(n));
                    // The size is checked after each read of up to 1 MiB, so more than
                    // `resetAfter_` bytes may have been taken by then.
                    if (resetAfter_ && data.size() >= resetAfter_) {
                        // Lingering on with a time of 0 makes close send a reset instead of the
                        // orderly end of the stream, so the sender sees an error.
                        linger reset{1, 0};
                        setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                        // Zero switches the reset off, so a later connection, such as a retry, is
                        // read to its end.
                        resetAfter_ = 0;
                        break;
                    }
                }
                ::close(c);
                // A connection's bytes are added as one entry after it has ended, also when it was
                // reset; a connection still being read does not show in received().
                std::lock_guard guard(lock_);
                received_.push_back(data);
            }
        });
    }
    // The shutdown wakes the thread from a blocked accept, and the join must come before the
    // close: otherwise the thread could still use a descriptor number that has been given to
    // something else. If a connection is being read, the join waits for its sender to end it.
    ~RawListener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        // The thread has ended by now, so `held_` can be read without the lock.
        for (int c : held_) ::close(c);
    }
    unsigned short port() const { return port_; }
    // Gives a copy, because the thread may add to the list as soon as the lock is released.
    std::vector<std::string> received() {
        std::lock_guard guard(lock_);
        return received_;
    }

private:
    int fd_;
    unsigned short port_ = 0;
    size_t resetAfter_;
    bool stall_;
    std::vector<int> held_;
    // Started in the constructor's body, when all members exist, so it may use `lock_` and
    // `received_` although they are declared after it.
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> received_;
};

// The number is read before the probe is destroyed, and the probe's socket is closed on return.
// The test can then leave the port without a listener or start its own there.
unsigned short freePort() {
    RawListener probe;
    return probe.port();
}

// Runs the spooler and its server inside the test process, so that a test can work both through
// direct calls and through the portwise program. A test that needs a printer calls addPrinter,
// which fills `printer`; submit needs that handle.
class RawPrinting : public ::testing::Test {
protected:
    void SetUp() override {
        // The monitor's values are written first, so they are in place when the spooler starts.
        setString(kMonitorKey, "Driver", binFolder() + "/libportmux.so");
        setString(kMonitorKey, "InstallFolder", "/opt/portwise");
        setString(kMonitorKey, "Viewer", "jobwatch");
        ASSERT_TRUE(spooler.start());
        ASSERT_TRUE(server.start());
    }
    void TearDown() override {
        // Some tests open no printer, and one closes its own and sets the handle to null. An open
        // handle is closed while the spooler still runs; then the two stop in the reverse of their
        // starting order.
        if (printer) ClosePrinter(printer);
        server.stop();
        spooler.stop();
    }
    static void setString(const std::string& path, const char* name, const std::string& value) {
        HKEY key;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr);
        // The size of a REG_SZ value counts the terminating zero: "jobwatch" is stored with 8 + 1
        // = 9 bytes.
        RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
        RegCloseKey(key);
    }
    // A RAW port for 127.0.0.1 on `port` with a printer "raw" on it, made as a person would.
    void addPrinter(unsigned short port, std::vector<std::string> options = {}) {
        std::vector<std::string> args = {"port",      "add",    "raw",
                                         "127.0.0.1", "--port", std::to_string(port)};
        // The options go behind the fixed arguments, so {"--retry-count", "1"} ends the command
        // line of `port add`.
        args.insert(args.end(), options.begin(), options.end());
        RunResult added = runProgram("portwise", args);
        ASSERT_EQ(added.exitCode, 0) << added.err;
        // The port's name is made from the host and "_RAW", without the port number. Two ports for
        // one host would therefore clash, and a test must delete the first before it calls this
        // again.
        ASSERT_EQ(added.out, "127.0.0.1_RAW\n");
        ASSERT_EQ(runProgram("portwise", {"printer", "add", "raw", "127.0.0.1_RAW"}).exitCode, 0);
        // Overwrites the handle without closing an earlier one, so the caller closes that first. A
        // failed ASSERT in this helper leaves the helper but not the test that called it.
        ASSERT_TRUE(OpenPrinterA(const_cast<LPSTR>("raw"), &printer, nullptr));
    }
    DWORD submit(const std::string& data) {
        return testing_support::printDocument(printer, data, "raw.bin", 1 << 20);
    }
    // Asks every 10 ms until the job has ended or the time is up. kPending as the result therefore
    // means that the job had not ended within `seconds`, which a test may also expect.
    spool::JobOutcome outcome(DWORD id, int seconds = 30) {
        spool::JobOutcome o = spool::JobOutcome::kPending;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (o == spool::JobOutcome::kPending && std::chrono::steady_clock::now() < deadline) {
            spool::service()->jobOutcome(id, o);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return o;
    }
    static std::string twentyMegabytes() {
        std::string data(20 * 1000 * 1000, '\0');
        // Neighbouring bytes differ, so lost or shifted data shows up in a comparison. The cast
        // keeps the low eight bits: i = 1 gives 40503 >> 9 = 79, and i = 4 gives 162012 >> 9 =
        // 316, stored as 316 - 256 = 60.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 40503u) >> 9);
        return data;
    }

    // Members are destroyed in reverse order: the server goes before the spooler it was built on,
    // and the home goes last.
    TempHome home;
    spool::Spooler spooler;
    spool::SpoolerServer server{spooler};
    HANDLE printer = nullptr;
};

// socat, listening for one connection and writing what it receives to a file, is the printer.
TEST_F(RawPrinting, AJobArrivesWholeAndTheStatusViewFollowsIt) {
    if (access("/usr/bin/socat", X_OK) != 0) SKIP_OUTSIDE_CI("needs socat");
    unsigned short port = freePort();
    std::string received = home.path() + "/received.bin", sent = home.path() + "/job.bin";
    // With -u the data flows one way, from the connection into the file. Without the fork option
    // socat takes a single connection and exits when that ends, which the wait below relies on.
    Child socat("/usr/bin/socat",
                {"-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                 "CREATE:" + received});
    addPrinter(port);
    Child watch("portwise", {"watch"});
    // Waiting for this line before printing makes sure that the watcher is running when the job's
    // first message is sent.
    ASSERT_EQ(watch.readLine(), "watching");
    std::string data = twentyMegabytes();
    { std::ofstream(sent, std::ios::binary) << data; }
    // The temporary stream above has closed the file by now, so portwise reads the whole job.
    RunResult printed = runProgram("portwise", {"print", "raw", sent, "--wait"});
    EXPECT_EQ(printed.exitCode, 0) << printed.out << printed.err;
    std::vector<std::string> seen;
    // Keeps the message number at the start of each line. 2053 ends the job and the loop; an empty
    // line ends it too, so a watcher that falls silent fails the checks below.
    for (std::string line = watch.readLine(); !line.empty(); line = watch.readLine()) {
        seen.push_back(line.substr(0, 4));
        if (seen.back() == "2053") {
            EXPECT_NE(line.find(": 0"), std::string::npos) << line;
            break;
        }
    }
    // An ASSERT, because the lines below index into the list. The place of 2052 is left open,
    // while the first two messages and the last are fixed.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], "2049");
    EXPECT_EQ(seen[1], "2051");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "2052"), seen.end());
    EXPECT_EQ(seen.back(), "2053");
    EXPECT_EQ(socat.wait(), 0);  // the close ended the job, and with it socat's one connection
    // Read after socat has exited, when everything it received is in the file.
    std::ifstream in(received, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Compared as a bool, so a failure prints the two sizes and not 20 MB of data.
    EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes";
}

// No --retry-infinity is passed, so the port's default applies. The job has to outlast its single
// counted retry and then go out once a listener appears on the same port.
TEST_F(RawPrinting, WithRetryInfinityTheJobWaitsForTheListener) {
    unsigned short port = freePort();
    addPrinter(port, {"--retry-interval", "1", "--retry-count", "1"});
    std::string data(300000, 'r');
    DWORD id = submit(data);
    EXPECT_EQ(outcome(id, 3), spool::JobOutcome::kPending);  // nobody listens: it keeps trying
    RawListener listener(port);
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    // The last connection must carry the whole job from its first byte, not just a remainder.
    auto received = listener.received();
    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(received.back() == data);
}

// A reset after data, or a printer that stops reading for longer than the data time-out: with
// RetryInfinity 0 the OK-only question is asked and the job is removed.
TEST_F(RawPrinting, AResetOrAStallAfterDataAsksTheOkOnlyQuestionAndRemovesTheJob) {
    for (bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "stall" : "reset");
        std::vector<UINT> asked;
        // The handler records the kind of each question and answers OK to an OK-only one and No to
        // others. It refers to `asked`, so the previous handler must be put back before this round
        // ends.
        auto previous =
            winplat::setPromptHandler([&](const std::string&, const std::string&, UINT type) {
                asked.push_back(type & MB_TYPEMASK);
                return (type & MB_TYPEMASK) == MB_OK ? IDOK : IDNO;
            });
        // The reset comes after about 100000 of 20000000 bytes, with most of the job still to
        // send. The stall needs a job larger than the socket buffers can take in, or the sender
        // could finish writing without noticing it.
        RawListener listener(0, stall ? 0 : 100000, stall);
        addPrinter(listener.port(), {"--retry-infinity", "0", "--retry-count", "1",
                                     "--retry-interval", "1", "--data-timeout", "1"});
        DWORD id = submit(twentyMegabytes());
        EXPECT_EQ(outcome(id), spool::JobOutcome::kFailed);
        // Exactly one question: a second one, or one with other buttons, fails the comparison.
        EXPECT_EQ(asked, (std::vector<UINT>{MB_OK}));
        winplat::setPromptHandler(previous);
        // The next round's addPrinter overwrites the handle, and TearDown would close it a second
        // time if it were not null.
        ClosePrinter(printer);
        printer = nullptr;
        // Both rounds use the same names, so they have to be free again. The printer goes first
        // because it uses the port.
        runProgram("portwise", {"printer", "delete", "raw"});
        runProgram("portwise", {"port", "delete", "127.0.0.1_RAW"});
    }
}

TEST_F(RawPrinting, PortNamesAndTheFaxPort) {
    RunResult added = runProgram("portwise", {"port", "add", "raw", "printer1", "--port", "fAx"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(added.out, "printer1_RAW\n");
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kMonitorKey + "\\Ports\\printer1_RAW").c_str(), 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    char text[64] = {};
    DWORD size = sizeof text, number = 0;
    RegQueryValueExA(key, "Server Name", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    EXPECT_STREQ(text, "printer1");
    // RegQueryValueExA replaces the size with the length it stored: after "printer1" it is 9, not
    // 64. It is set anew before each query so that it tells the buffer's true size.
    size = sizeof text;
    RegQueryValueExA(key, "PortUI", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    // The text stays as typed, capitals included, while the number it stands for is kept apart in
    // PortNr.
    EXPECT_STREQ(text, "fAx");
    size = sizeof number;
    RegQueryValueExA(key, "PortNr", nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size);
    EXPECT_EQ(number, 9016u);
    DWORD protocol = 0;
    size = sizeof protocol;
    RegQueryValueExA(key, "Protocol", nullptr, nullptr, reinterpret_cast<BYTE*>(&protocol), &size);
    EXPECT_EQ(protocol, 3u);
    RegCloseKey(key);
    EXPECT_NE(runProgram("portwise", {"port", "show", "printer1_RAW"})
                  .out.find("printer port: fAx (9016)"),
              std::string::npos);
    // Refused as arguments, with 2, where a name already in use gives 1. "fa" is just part of the
    // word, "12a" has a letter after its digits, and 91000 lies above 65535, the highest port
    // number.
    for (const char* bad : {"fa", "12a", "", "91000", "0"})
        EXPECT_EQ(runProgram("portwise", {"port", "add", "raw", "host2", "--port", bad}).exitCode,
                  2)
            << bad;
}

// Of adds of one port name at the same moment exactly one succeeds; the others hear that the
// name is in use (52), also through portwise.
TEST_F(RawPrinting, AddsOfOneNameAtOnceMakeOnePort) {
    // Starts out all zero, so the names copied below without their terminators still end in a
    // zero.
    RawConfigRecord record{};
    std::u16string name = u"printer7_RAW", ui = u"9100";
    std::copy(name.begin(), name.end(), record.portName);
    std::copy(ui.begin(), ui.end(), record.portUI);
    record.portNr = 9100;
    record.dataTimeout = record.retryInterval = record.retryCount = 5;
    std::vector<DWORD> statuses(8);
    std::atomic<int> ready{0};
    std::vector<std::thread> adders;
    for (size_t i = 0; i < statuses.size(); ++i)
        adders.emplace_back([&, i] {
            HANDLE xcv = nullptr;
            PRINTER_DEFAULTSA admin{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
            // Adding a port through the monitor's Xcv handle requires administer access, so it is
            // asked for when the handle is opened.
            OpenPrinterA(const_cast<LPSTR>(",XcvMonitor Tarel Portwise 2.0"), &xcv, &admin);
            // The call takes a pointer to writable data, so each thread passes its own copy.
            RawConfigRecord mine = record;
            DWORD needed = 0;
            // The loop's first step counts this thread in; then it spins until all eight are
            // counted. The handles are open by then, so the calls that add the port start as close
            // together as possible.
            for (++ready; ready < static_cast<int>(statuses.size());) std::this_thread::yield();
            XcvDataW(xcv, u"RAW:AddPort", reinterpret_cast<PBYTE>(&mine), sizeof mine, nullptr, 0,
                     &needed, &statuses[i]);
            ClosePrinter(xcv);
        });
    for (auto& t : adders) t.join();
    // One success and seven refusals account for all eight threads, so no call may end with a
    // third status.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0u), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), static_cast<DWORD>(ERROR_DUP_NAME)), 7);
    // portwise turns the host "printer7" into printer7_RAW, the name the threads fought over.
    RunResult again = runProgram("portwise", {"port", "add", "raw", "printer7"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
}

// A RAW port's settings change in place, as an LPR port's do.
TEST_F(RawPrinting, PortSetChangesARawPort) {
    ASSERT_EQ(runProgram("portwise", {"port", "add", "raw", "127.0.0.2"}).exitCode, 0);
    RunResult set = runProgram("portwise", {"port", "set", "127.0.0.2_RAW", "--data-timeout", "30",
                                            "--port", "FAX", "--retry-infinity", "0"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    // Read back by a second run of the program, which shows that the new values were stored and
    // not merely accepted.
    std::string shown = runProgram("portwise", {"port", "show", "127.0.0.2_RAW"}).out;
    EXPECT_NE(shown.find("printer port: FAX (9016)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("data timeout: 30"), std::string::npos) << shown;
    EXPECT_NE(shown.find("retry infinity: 0"), std::string::npos) << shown;
    EXPECT_EQ(runProgram("portwise", {"port", "set", "127.0.0.2_RAW", "--port", "12a"}).exitCode,
              2);
    EXPECT_EQ(runProgram("portwise", {"port", "delete", "127.0.0.2_RAW"}).exitCode, 0);
    // The arguments are valid but the port is gone, so the exit code is 1, not the 2 of a bad
    // value.
    EXPECT_EQ(
        runProgram("portwise", {"port", "set", "127.0.0.2_RAW", "--data-timeout", "30"}).exitCode,
        1);
}

// The job monitor's channel hands a job's records and progress only to a status monitor of the
// job's owner or root: another user's window of the status monitor's class is not seen, gets
// nothing, and keeps nobody's status monitor from starting.
TEST_F(RawPrinting, AnotherUsersStatusMonitorWindowGetsNothing) {
    if (geteuid() != 0) SKIP_OUTSIDE_CI("needs root to act as another user");
    chmod(home.path().c_str(), 0755);  // the other user reaches the instance's window folder
    ASSERT_EQ(FindWindowA("TarelMonitorView", nullptr), nullptr);  // (which this makes)
    Child fake("winplat_probe", {"--nobody", "window", "TarelMonitorView", "Status Monitor"});
    std::string ready = fake.readLine();
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    // Behind the six characters of "ready " stands the window's handle in hexadecimal.
    auto fakeWindow = reinterpret_cast<HWND>(std::stoull(ready.substr(6), nullptr, 16));
    EXPECT_EQ(FindWindowA("TarelMonitorView", nullptr), nullptr);
    // Knowing the handle does not help either: the post itself is refused, apart from the search
    // that does not find the window.
    EXPECT_FALSE(PostMessageA(fakeWindow, 0x804, 1, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    Child watch("portwise", {"watch"});
    ASSERT_EQ(watch.readLine(), "watching");  // the rightful status monitor starts
    RawListener listener;
    addPrinter(listener.port());
    std::string data(300000, 'w');
    EXPECT_EQ(outcome(submit(data)), spool::JobOutcome::kSent);
    std::vector<std::string> seen;
    for (std::string line = watch.readLine(); !line.empty(); line = watch.readLine()) {
        seen.push_back(line.substr(0, 4));
        if (seen.back() == "2053") break;
    }
    EXPECT_EQ(seen.front(), "2049");
    EXPECT_EQ(seen.back(), "2053");
    // Checked after the rightful monitor has seen 2053, when the job's messages have all been
    // sent.
    EXPECT_EQ(fake.readLine(1000), "");  // not one message or record reached the other user
    fake.kill(SIGKILL);
    fake.wait();
}

}  // namespace
