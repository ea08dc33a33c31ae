// CDSock against a loopback listener in both socket models, and CCmSockErr's texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "portkit/socket.h"
#include "spooler/spooler.h"
#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::binFolder;
using testing_support::TempHome;

// An echo server on 127.0.0.1: answers one line, then closes.
class EchoServer {
public:
    // Port 0 in the address lets the system pick a free port, which getsockname then reads back.
    // Binding and listening happen before the thread starts, so a client can connect as soon as
    // the constructor returns, even if the thread has not reached accept yet.
    EchoServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 1);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ::ntohs(addr.sin_port);
        // Serves a single connection. It reads byte by byte up to and including the newline, or to
        // the end of the stream, sends back what it has and closes; that close is what the client
        // sees as the end of the data.
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string line;
            char ch;
            while (line.find('\n') == std::string::npos && ::read(c, &ch, 1) == 1) line += ch;
            ::write(c, line.data(), line.size());
            ::close(c);
        });
    }
    // The shutdown wakes a thread still waiting in accept because no client came; accept then
    // fails and the thread returns. The descriptor is closed only after the join, so the thread
    // can't use a number that has been given out again.
    ~EchoServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    sockaddr_in address() const {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = ::htons(port_);
        addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        return addr;
    }

private:
    int fd_;
    unsigned short port_ = 0;
    std::thread thread_;
};

class Sockets : public ::testing::Test {
protected:
    // An install folder holding only the given sockets libraries.
    void installOnly(std::initializer_list<const char*> libraries) {
        // Must run before LoadSocket, which finds its libraries through the variable set here. The
        // folder's content thus decides the result: both libraries give 2, wsock32.dll alone gives
        // 1 and an empty folder gives 0.
        folder = home.path() + "/install";
        std::filesystem::create_directories(folder);
        for (const char* lib : libraries)
            std::filesystem::copy_file(binFolder() + "/" + lib, folder + "/" + lib);
        setenv("PORTWISE_INSTALL_DIR", folder.c_str(), 1);
    }
    // The variable belongs to the whole process and would otherwise still apply in later tests.
    void TearDown() override { unsetenv("PORTWISE_INSTALL_DIR"); }
    TempHome home;
    std::string folder;
};

TEST_F(Sockets, WindowsSockets2EventModel) {
    installOnly({"ws2_32.dll", "wsock32.dll"});
    CDSock s;
    ASSERT_EQ(s.LoadSocket(), 2);
    EXPECT_EQ(s.IsWinSock2(), 1);
    WSADATA data;
    ASSERT_EQ(s.WSAStartup(MAKEWORD(2, 2), &data), 0);
    EchoServer server;
    SOCKET sock = s.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(sock, INVALID_SOCKET);
    WSAEVENT event = s.WSACreateEvent();
    ASSERT_NE(event, WSA_INVALID_EVENT);
    // WSAEventSelect also makes the socket non-blocking. That is why the connect below reports
    // SOCKET_ERROR with WSAEWOULDBLOCK although nothing has failed: the outcome arrives later as
    // FD_CONNECT.
    ASSERT_EQ(s.WSAEventSelect(sock, event, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE), 0);
    sockaddr_in addr = server.address();
    ASSERT_EQ(s.connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), SOCKET_ERROR);
    EXPECT_EQ(s.WSAGetLastError(), WSAEWOULDBLOCK);

    // Events come in order: connected, then the echo, then the close.
    std::string received;
    // WSAEnumNetworkEvents clears the events it reports, so they are gathered here over all
    // rounds.
    LONG seen = 0;
    bool sent = false;
    // Events may arrive together or one by one, so the number of rounds isn't fixed. The limit of
    // 50, with at most 5 seconds per wait, keeps a lost close from hanging the test.
    for (int round = 0; round < 50 && !(seen & FD_CLOSE); ++round) {
        ASSERT_EQ(s.WSAWaitForMultipleEvents(1, &event, FALSE, 5000, FALSE), WSA_WAIT_EVENT_0);
        WSANETWORKEVENTS events;
        ASSERT_EQ(s.WSAEnumNetworkEvents(sock, event, &events), 0);
        seen |= events.lNetworkEvents;
        if (events.lNetworkEvents & FD_CONNECT) {
            EXPECT_EQ(events.iErrorCode[FD_CONNECT_BIT], 0);
        }
        // FD_WRITE can be reported more than once, but the server answers only one line, hence the
        // flag.
        if ((events.lNetworkEvents & FD_WRITE) && !sent) {
            ASSERT_EQ(s.send(sock, "hello\n", 6, 0), 6);
            sent = true;
        }
        // Data may still be unread when the close is reported, so both events drain the socket.
        // The loop ends on 0, when the peer has closed, or on SOCKET_ERROR, when nothing more is
        // there for now.
        if (events.lNetworkEvents & (FD_READ | FD_CLOSE)) {
            char buffer[64];
            int n;
            while ((n = s.recv(sock, buffer, sizeof buffer, 0)) > 0) received.append(buffer, n);
        }
    }
    // FD_READ is not demanded here; the comparison of the received text proves that the echo
    // arrived.
    EXPECT_EQ(seen & (FD_CONNECT | FD_WRITE | FD_CLOSE), FD_CONNECT | FD_WRITE | FD_CLOSE);
    EXPECT_EQ(received, "hello\n");
    EXPECT_TRUE(s.WSACloseEvent(event));
    EXPECT_EQ(s.closesocket(sock), 0);
}

TEST_F(Sockets, WindowsSockets11SelectModel) {
    installOnly({"wsock32.dll"});
    CDSock s;
    ASSERT_EQ(s.LoadSocket(), 1);
    EXPECT_EQ(s.IsWinSock2(), 0);
    EXPECT_EQ(s.WSAWaitForMultipleEvents(0, nullptr, FALSE, 0, FALSE),
              WSA_WAIT_FAILED);  // no entry: no call
    // Without the version 2 library each call answers with the failure value of its own return
    // type: an invalid event here, SOCKET_ERROR below.
    EXPECT_EQ(s.WSACreateEvent(), WSA_INVALID_EVENT);
    EXPECT_EQ(s.WSAEventSelect(0, nullptr, 0), SOCKET_ERROR);
    WSADATA data;
    ASSERT_EQ(s.WSAStartup(MAKEWORD(1, 1), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));

    EchoServer server;
    SOCKET sock = s.socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = server.address();
    // No event selection here, so the socket still blocks and connect returns 0 once the
    // connection stands.
    ASSERT_EQ(s.connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Windows takes this timeout as a DWORD in milliseconds, where POSIX takes a timeval. Reading
    // back 5000 shows that both directions keep the Windows form.
    DWORD timeout = 5000;
    ASSERT_EQ(s.setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout),
                           sizeof timeout),
              0);
    DWORD back = 0;
    int len = sizeof back;
    ASSERT_EQ(s.getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&back), &len), 0);
    EXPECT_EQ(back, 5000u);
    ASSERT_EQ(s.send(sock, "ping\n", 5, 0), 5);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<int>(sock), &readable);
    timeval wait{5, 0};
    // Windows Sockets ignores the first argument, so 0 is valid here; a POSIX select given 0 would
    // watch no descriptor at all. The result 1 is the number of ready sockets.
    ASSERT_EQ(s.select(0, &readable, nullptr, nullptr, &wait), 1);
    // Zeroed because recv adds no terminator and the 5 bytes are compared as a string.
    char buffer[16] = {};
    EXPECT_EQ(s.recv(sock, buffer, sizeof buffer, 0), 5);
    EXPECT_STREQ(buffer, "ping\n");
    EXPECT_EQ(s.ntohs(addr.sin_port), ::ntohs(addr.sin_port));
    EXPECT_EQ(s.inet_addr("10.1.2.3"), ::inet_addr("10.1.2.3"));
    in_addr a;
    a.s_addr = s.inet_addr("192.168.7.9");
    EXPECT_STREQ(s.inet_ntoa(a), "192.168.7.9");
    s.closesocket(sock);

    // A refused connection reports the Windows Sockets number.
    sock = s.socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in closed = addr;
    closed.sin_port = 0;
    {
        // The probe is bound to a port the system chooses, and getsockname writes that port into
        // closed in place of the 0. As the probe never listens, the connect below must be refused.
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        ::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any);
        socklen_t l = sizeof closed;
        getsockname(probe, reinterpret_cast<sockaddr*>(&closed), &l);
        ::close(probe);  // a port nobody listens on
    }
    EXPECT_EQ(s.connect(sock, reinterpret_cast<sockaddr*>(&closed), sizeof closed), SOCKET_ERROR);
    // The Windows number is expected, not the errno value of the system underneath.
    EXPECT_EQ(s.WSAGetLastError(), WSAECONNREFUSED);
    s.closesocket(sock);
}

TEST_F(Sockets, NoSocketsLibrary) {
    installOnly({});
    CDSock s;
    EXPECT_EQ(s.LoadSocket(), 0);
    EXPECT_EQ(s.IsWinSock2(), 0);
}  // destroyed without WSACleanup or FreeLibrary

TEST(SocketErrorText, CodesBecomeTexts) {
    // One constructor covers both ranges: 10035 is a Windows Sockets code, while 5 below is a
    // plain system error.
    CCmSockErr fromSocket(10035);
    EXPECT_STREQ(static_cast<const char*>(fromSocket), "The network operation would block.");
    CCmSockErr fromSystem(5);
    EXPECT_STREQ(static_cast<const char*>(fromSystem),
                 "Access is denied.\r\n");  // the line end stays
    CCmSockErr unknown(99999);
    // An unknown code gives a null pointer, not an empty string, so callers must check before they
    // print it. An object made without a code gives "" instead.
    EXPECT_EQ(static_cast<const char*>(unknown), nullptr);
    EXPECT_EQ(unknown.GetLength(), 0);

    // The copy has its own text: appending to it leaves the original as it was.
    CCmSockErr copy = fromSocket;
    copy.AddString(" Try again.");
    EXPECT_STREQ(static_cast<const char*>(copy), "The network operation would block. Try again.");
    EXPECT_STREQ(static_cast<const char*>(fromSocket), "The network operation would block.");
    CCmSockErr empty;
    EXPECT_STREQ(static_cast<const char*>(empty), "");
    empty.AddString(std::string(3000, 'x').c_str());
    // Of the 3000 characters 2047 remain, as one byte of the 2048 goes to the terminator.
    EXPECT_EQ(empty.GetLength(), 2047);  // composed in a 2048-byte work area
}

TEST(SocketErrorText, PrinterAndJobDetails) {
    TempHome home;
    spool::Spooler spooler;
    ASSERT_TRUE(spooler.start());
    // A FIFO as the port keeps the job in the queue until the test reads it.
    std::string port = home.path() + "/wait.fifo";
    ASSERT_EQ(mkfifo(port.c_str(), 0600), 0);
    HANDLE xcv = nullptr;
    PRINTER_DEFAULTSA admin{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
    ASSERT_TRUE(OpenPrinterA(const_cast<LPSTR>(",XcvMonitor Local Port"), &xcv, &admin));
    std::u16string name = winplat::toWide(port);
    DWORD needed = 0, status = 0;
    XcvDataW(xcv, u"AddPort", reinterpret_cast<PBYTE>(name.data()),
             static_cast<DWORD>((name.size() + 1) * 2), nullptr, 0, &needed, &status);
    ClosePrinter(xcv);
    PRINTER_INFO_2A info{};
    info.pPrinterName = const_cast<LPSTR>("Front Desk");
    info.pPortName = port.data();
    info.pDriverName = const_cast<LPSTR>("Generic");
    HANDLE printer = AddPrinterA(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    ASSERT_NE(printer, nullptr);
    // No document name is given, so the composed text must show an empty one and not fail on the
    // null.
    DOC_INFO_1A doc{nullptr, nullptr, nullptr};
    DWORD job = StartDocPrinterA(printer, 1, reinterpret_cast<LPBYTE>(&doc));
    ASSERT_NE(job, 0u);

    CCmSockErr text(10061);
    // Each call appends to the text already there, so the order of the two calls is the order of
    // the sections. No separator is added: "Printer details:" follows the error text directly.
    ASSERT_TRUE(text.AddPrinterInfo(printer));
    ASSERT_TRUE(text.AddJobInfo(printer, job));
    std::string composed = static_cast<const char*>(text);
    std::string expectedStart =
        "The printer refused the connection.Printer details:\nPrinter Name : Front Desk\nPort Name "
        "   : " +
        port + "\nDriver Name  : Generic\nUser Name    : ";
    // rfind with position 0 tests for a prefix. The expected part stops before the user name,
    // which depends on who runs the test, as the time of submission does on when.
    EXPECT_EQ(composed.rfind(expectedStart, 0), 0u) << composed;
    EXPECT_NE(composed.find("\nDocument Name: \nSubmitted    : "), std::string::npos) << composed;
    EXPECT_EQ(composed.back(), '\n');  // the time is formatted as asctime does, line end included
    // The queue holds a single job, so this id doesn't exist. The call must fail without leaving
    // half a section behind.
    EXPECT_FALSE(text.AddJobInfo(printer, job + 100));
    EXPECT_EQ(static_cast<const char*>(text), composed);  // unchanged by a failure

    EndDocPrinter(printer);
    // The job is cancelled while the port still waits, before the FIFO gets its reader. That
    // reader stays open until the spooler has stopped.
    SetJobA(printer, job, 0, nullptr, JOB_CONTROL_CANCEL);
    int reader = open(port.c_str(), O_RDONLY | O_NONBLOCK);  // lets the port's open go through
    ClosePrinter(printer);
    spooler.stop();
    if (reader >= 0) close(reader);
}

}  // namespace
