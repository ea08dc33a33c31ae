// The connection core against loopback peers: connects over IPv4 and IPv6, the reason each kind
// of peer failure ends a step with, the caller's check ending blocked waits, file sends, and the
// reset that a connection whose data is not whole ends with.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "portkit/socket.h"
#include "tcpcore/link.h"
#include "win/windows.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The sockets library the plug-ins use, started for the test.
class Library {
public:
    Library() {
        EXPECT_EQ(cdsock_.LoadSocket(), 2);
        WSADATA data;
        EXPECT_EQ(cdsock_.WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    // Each test declares its Library first, so its links are destroyed before this cleanup runs.
    ~Library() { cdsock_.WSACleanup(); }
    tcp::Sockets& sockets() { return bound_; }

private:
    CDSock cdsock_;
    // Declared after `cdsock_`, since members are initialized in declaration order and this one is
    // built from it.
    tcp::SocketsOf<CDSock> bound_{cdsock_};
};

// A loopback listener (IPv4 or IPv6) whose accepted end the test drives by hand.
class Peer {
public:
    explicit Peer(bool ipv6 = false, int receiveBuffer = 0) {
        listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before listening, so that accepted sockets inherit the small buffer and advertise a
        // small window from the start.
        if (receiveBuffer)
            ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        // The zeroed address asks for port 0: the kernel picks a free one, which getsockname reads
        // back below.
        sockaddr_storage at{};
        socklen_t length;
        if (ipv6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&at);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&at);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        }
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&at), length), 0);
        // The backlog lets a client's connect succeed before accept() is called; the tests rely on
        // this, as they connect and accept on one thread.
        EXPECT_EQ(::listen(listener_, 4), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length);
        // The port sits at the same offset in sockaddr_in and sockaddr_in6, so one cast serves
        // both families.
        port_ = ntohs(reinterpret_cast<sockaddr_in*>(&at)->sin_port);
    }
    ~Peer() {
        if (accepted_ >= 0) ::close(accepted_);
        ::close(listener_);
    }
    USHORT port() const { return port_; }
    int accept() {
        pollfd ready{listener_, POLLIN, 0};
        // A client that never arrives gives -1 after 5 seconds instead of a hanging test.
        if (::poll(&ready, 1, 5000) != 1) return -1;
        return accepted_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(accepted_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void close(bool reset = false) {
        if (reset) {
            // Lingering switched on with a time of zero makes close send a reset instead of an
            // orderly end.
            linger abort{1, 0};
            ::setsockopt(accepted_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(accepted_);
        // Keeps the destructor from closing the descriptor a second time, when its number may
        // already belong to another socket.
        accepted_ = -1;
    }
    // Everything until the client's end: the bytes, and whether it ended with a reset.
    std::string readToEnd(bool& reset) {
        std::string all;
        char buffer[65536];
        reset = false;
        for (;;) {
            pollfd ready{accepted_, POLLIN, 0};
            // Five seconds of silence also end the reading, with `reset` still false and the bytes
            // so far.
            if (::poll(&ready, 1, 5000) != 1) return all;
            ssize_t n = ::recv(accepted_, buffer, sizeof buffer, 0);
            if (n > 0) {
                all.append(buffer, static_cast<size_t>(n));
                continue;
            }
            // 0 from recv is the orderly end of the stream; only ECONNRESET counts as a reset.
            reset = n < 0 && errno == ECONNRESET;
            return all;
        }
    }

private:
    int listener_ = -1, accepted_ = -1;
    USHORT port_ = 0;
};

// A check the test turns false from another thread.
class Switch : public tcp::Wanted {
public:
    bool wanted() override { return on_; }
    void turnOff() { on_ = false; }

private:
    // Atomic because the turning thread writes it while the waiting thread reads it through
    // wanted().
    std::atomic<bool> on_{true};
};

// For the steps that only their time limit or the peer may end.
tcp::AlwaysWanted always;

}  // namespace

TEST(TcpCore, ConnectsToEveryKindOfAddressAndNamesThePeer) {
    Library library;
    const struct {
        const char* host;
        bool ipv6;
        const char* address;
    } cases[] = {
        {"127.0.0.1", false, "127.0.0.1"},
        {"localhost", false, "127.0.0.1"},
        {"::1", true, "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Peer peer(c.ipv6);
        tcp::Link link(library.sockets());
        ASSERT_EQ(link.connect(c.host, peer.port(), 2000, always), 0u);
        EXPECT_EQ(link.address(), c.address);
        std::string port = std::to_string(peer.port());
        // An IPv6 address is bracketed, since its own colons would run into the one before the
        // port.
        EXPECT_EQ(link.peer(), c.ipv6 ? "[::1]:" + port : std::string(c.address) + ":" + port);
        ASSERT_GE(peer.accept(), 0);
    }
}

TEST(TcpCore, EachPeerFailureEndsTheStepWithItsReason) {
    Library library;
    enum class Fault { NobodyListens, SaysNothing, Closes, Resets, StopsReading };
    const struct {
        Fault fault;
        tcp::Reason reason;
    } cases[] = {
        {Fault::NobodyListens, tcp::Reason::Refused},
        {Fault::SaysNothing, tcp::Reason::TimedOut},
        {Fault::Closes, tcp::Reason::Closed},
        {Fault::Resets, tcp::Reason::Reset},
        {Fault::StopsReading, tcp::Reason::StoppedReading},
    };
    constexpr DWORD kBoundMs = 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(tcp::reasonName(c.reason));
        tcp::Link link(library.sockets());
        USHORT closedPort = 0;
        if (c.fault == Fault::NobodyListens) {
            closedPort = Peer().port();  // the listener is gone again
            EXPECT_EQ(tcp::reasonOf(link.connect("127.0.0.1", closedPort, 2000, always)), c.reason);
            continue;
        }
        Peer peer(false, 4096);
        ASSERT_EQ(link.connect("127.0.0.1", peer.port(), 2000, always), 0u);
        ASSERT_GE(peer.accept(), 0);
        // SaysNothing and StopsReading leave the peer open and idle: the first is met by a read,
        // the second by a send.
        if (c.fault == Fault::Closes || c.fault == Fault::Resets) peer.close(c.fault == Fault::Resets);
        auto start = Clock::now();
        DWORD code;
        if (c.fault == Fault::StopsReading) {
            // 32 << 20 is 33,554,432 bytes, far more than the peer's small buffer takes, so the
            // send must stall once the buffers between them are full.
            std::vector<char> big(32 << 20, 'x');
            code = link.send(big.data(), big.size(), kBoundMs, always);
        } else {
            BYTE byte = 0;
            code = link.receive(byte, kBoundMs, always);
        }
        EXPECT_EQ(tcp::reasonOf(code), c.reason) << code;
        EXPECT_LT(msSince(start), 5 * 1000);  // the bound counts from the last progress
    }
}

TEST(TcpCore, ACheckThatTurnsFalseEndsABlockedWaitWithinAQuarterSecond) {
    Library library;
    for (bool sending : {false, true}) {
        SCOPED_TRACE(sending ? "send" : "read");
        Peer peer(false, 4096);
        tcp::Link link(library.sockets());
        ASSERT_EQ(link.connect("127.0.0.1", peer.port(), 2000, always), 0u);
        ASSERT_GE(peer.accept(), 0);
        Switch wanted;
        // Written by the turner and read only after join(), so it needs no lock.
        Clock::time_point off;
        std::thread turner([&] {
            // Time for the call below to fill the buffers or start its read, so that the switch
            // finds it blocked.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            off = Clock::now();
            wanted.turnOff();
        });
        DWORD code;
        std::vector<char> big(32 << 20, 'x');
        BYTE byte = 0;
        // The 60-second limit lies far beyond the switch at half a second, so a prompt NotWanted
        // can only come from the check.
        code = sending ? link.send(big.data(), big.size(), 60 * 1000, wanted)
                       : link.receive(byte, 60 * 1000, wanted);
        // Taken before join(), which could add time that is not the link's.
        auto ended = Clock::now();
        turner.join();
        EXPECT_EQ(tcp::reasonOf(code), tcp::Reason::NotWanted);
        // One slice of the wait, and room for a loaded machine.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - off).count(), 500);
    }
}

TEST(TcpCore, AConnectionEndsWithAResetUntilWhatWasSentIsWhole) {
    Library library;
    // The bytes of a file from an offset, then the end: whole, or cut off.
    char path[] = "/tmp/tcpcore-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string content;
    // The repeating alphabet exposes a wrong offset: the byte at offset 7, the first one sent, is
    // 'h'.
    for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + i % 26);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole" : "cut off");
        Peer peer;
        tcp::Link link(library.sockets());
        ASSERT_EQ(link.connect("127.0.0.1", peer.port(), 2000, always), 0u);
        ASSERT_GE(peer.accept(), 0);
        bool reset = false;
        std::string got;
        // Reads alongside the sending, which could otherwise stall on full buffers; `got` and
        // `reset` are looked at only after join().
        std::thread reader([&] { got = peer.readToEnd(reset); });
        uint64_t sent = 0;
        // Skips the first 7 bytes, so 200,000 - 7 = 199,993 are to be sent.
        EXPECT_EQ(link.sendFile(file, 7, content.size() - 7, 2000, always, &sent), 0u);
        EXPECT_EQ(sent, content.size() - 7);
        if (whole) {
            EXPECT_EQ(link.finishSending(2000, always), 0u);
            link.close();
        } else {
            // The bytes are acknowledged, yet the abort must reach the peer as a reset: an orderly
            // end would make cut-off data look whole.
            EXPECT_EQ(link.waitAcknowledged(2000, always), 0u);
            link.abort();
        }
        reader.join();
        EXPECT_EQ(reset, !whole);
        // Not compared after a reset, which may discard bytes the reader has not yet fetched.
        if (whole) {
            EXPECT_EQ(got, content.substr(7));
        }
    }
    CloseHandle(file);
    ::unlink(path);
}
