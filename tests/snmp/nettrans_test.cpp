// The datagram transport: families, IPv4 and IPv6 endpoints, broadcast endpoints, and that every
// procedure runs on the owner's context.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nettrans/nettrans.h"
#include "test_home.h"
#include "win/system.h"

namespace {

// How long a datagram or procedure call may take on loopback before the test gives up.
constexpr auto kEventWait = std::chrono::seconds(10);
constexpr int kPeerWaitMs = 10000;
// A datagram that must not arrive is given this long to show up anyway.
constexpr auto kAbsenceWait = std::chrono::milliseconds(300);

// What the transport's procedures reported, with the thread they ran on.
struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> datagrams;
    std::vector<Auaddr> sources;
    std::vector<DWORD> threads;
    LONG openStatus = 0;
    int opens = 0;

    void reset() {
        std::lock_guard guard(lock);
        datagrams.clear();
        sources.clear();
        threads.clear();
        opens = 0;
    }
    template <class Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds limit = kEventWait) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, pred);
    }
};
Events* gEvents = nullptr;

void onReceive(DWORD, const Auaddr* source, const BYTE* buffer, LONG, ULONG_PTR) {
    WORD offset, length;
    std::memcpy(&offset, buffer, 2);
    std::memcpy(&length, buffer + 2, 2);
    std::lock_guard guard(gEvents->lock);
    gEvents->datagrams.emplace_back(reinterpret_cast<const char*>(buffer + 4 + offset), length);
    gEvents->sources.push_back(*source);
    gEvents->threads.push_back(GetCurrentThreadId());
    gEvents->changed.notify_all();
}
void onOpened(DWORD, ULONG_PTR, LONG status, LPVOID) {
    std::lock_guard guard(gEvents->lock);
    gEvents->openStatus = status;
    ++gEvents->opens;
    gEvents->threads.push_back(GetCurrentThreadId());
    gEvents->changed.notify_all();
}

// A worker context whose window hands the transport's messages to its hook.
class TransportFixture : public ::testing::Test {
protected:
    void SetUp() override {
        gEvents = &events;
        ASSERT_EQ(AuSrvcStartup(), 0);
        ASSERT_EQ(AuSrvcThreadCreate(&worker, &window, NtMessageHook), 0);
        NT_FAMILY ip{AUSRVC_AF_INET, 0};
        ASSERT_EQ(NtStartup(1, &ip), 0);
        ASSERT_NE(ip.usable, 0u);
    }
    void TearDown() override {
        NT_FAMILY ip{AUSRVC_AF_INET, 0};
        EXPECT_EQ(NtCleanup(1, &ip), 0);
        AuSrvcThreadDestroy(worker);
        AuSrvcShutdown();
        gEvents = nullptr;
    }
    DWORD open(const Auaddr& to, DWORD flags = 0) {
        DWORD endpoint = 0;
        WORD value = 0;
        int before;
        {
            std::lock_guard guard(events.lock);
            before = events.opens;
        }
        EXPECT_EQ(
            NtOpen(window, &to, flags, onReceive, onOpened, nullptr, &endpoint, &value, nullptr),
            0);
        EXPECT_NE(endpoint, 0u);
        EXPECT_TRUE(events.waitFor([&] { return events.opens > before; }));  // this open's
        std::lock_guard guard(events.lock);
        EXPECT_EQ(events.openStatus, NT_STATUS_OPENED);
        return endpoint;
    }
    static std::vector<BYTE> transportBuffer(const std::string& message) {
        std::vector<BYTE> buffer(4 + message.size());
        WORD offset = 0, length = static_cast<WORD>(message.size());
        std::memcpy(buffer.data(), &offset, 2);
        std::memcpy(buffer.data() + 2, &length, 2);
        std::memcpy(buffer.data() + 4, message.data(), message.size());
        return buffer;
    }

    testing_support::TempHome home;
    Events events;
    DWORD worker = 0;
    HWND window = nullptr;
};

// A UDP socket of the test on loopback (IPv4 or IPv6).
class Peer {
public:
    explicit Peer(int family) : family_(family) {
        fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage a{};
        socklen_t length;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&a);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof *in6;
        }
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), length) == 0 &&
              getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length) == 0;
        addressLength_ = length;
    }
    ~Peer() { close(fd_); }
    bool ok() const { return ok_; }
    Auaddr auaddr() const {
        Auaddr a{};
        a.protocol = AUSRVC_PROTO_UDP;
        if (family_ == AF_INET) {
            auto* in = reinterpret_cast<const sockaddr_in*>(&address_);
            a.in.family = AUSRVC_AF_INET;
            a.in.port = in->sin_port;
            std::memcpy(a.in.addr, &in->sin_addr, 4);
        } else {
            auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address_);
            a.in6.family = AUSRVC_AF_INET6;
            a.in6.port = in6->sin6_port;
            std::memcpy(a.in6.addr, &in6->sin6_addr, 16);
        }
        return a;
    }
    std::string receive() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, kPeerWaitMs) != 1) return {};
        char buffer[65536];
        fromLength_ = sizeof from_;
        ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from_),
                             &fromLength_);
        return n > 0 ? std::string(buffer, n) : std::string();
    }
    // Sends to whoever sent the last datagram this peer received (or to `other`'s sender).
    void answer(const std::string& datagram, const Peer* senderOf = nullptr) {
        const Peer& p = senderOf ? *senderOf : *this;
        EXPECT_EQ(sendto(fd_, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&p.from_), p.fromLength_),
                  static_cast<ssize_t>(datagram.size()));
    }

private:
    int family_;
    int fd_ = -1;
    bool ok_ = false;
    sockaddr_storage address_{}, from_{};
    socklen_t addressLength_ = 0, fromLength_ = 0;
};

TEST(TransportFamilies, IpStartsAndIpxFailsCleanly) {
    NT_FAMILY ipx{AUSRVC_AF_IPX, 7};
    EXPECT_EQ(NtStartup(1, &ipx), NT_E_FAMILY);
    EXPECT_EQ(ipx.usable, 0u);
    EXPECT_EQ(NtCleanup(1, &ipx), NT_E_FAMILY);
    NT_FAMILY ip{AUSRVC_AF_INET, 0};
    ASSERT_EQ(NtStartup(1, &ip), 0);
    EXPECT_EQ(ip.usable, 1u);
    EXPECT_EQ(NtCleanup(1, &ip), 0);
    EXPECT_EQ(NtCleanup(1, &ip), NT_E_FAMILY);  // not started any more
}

TEST_F(TransportFixture, IpxAgentAndUnknownEndpointAreRefused) {
    Auaddr ipx{};
    ipx.protocol = AUSRVC_PROTO_IPX;
    ipx.ipx.family = AUSRVC_AF_IPX;
    DWORD endpoint = 1;
    EXPECT_EQ(NtOpen(window, &ipx, 0, onReceive, onOpened, nullptr, &endpoint, nullptr, nullptr),
              NT_E_FAMILY);
    EXPECT_EQ(endpoint, 0u);
    EXPECT_EQ(NtClose(0x12345), NT_E_ENDPOINT);
    EXPECT_EQ(NtSend(0x12345, transportBuffer("x").data(), 0), NT_E_ENDPOINT);
}

// A datagram goes out and the agent's answer comes back on the worker with its source; a
// stranger's datagram and one larger than the receive buffer never reach the procedure.
TEST_F(TransportFixture, AgentEndpointExchangesDatagramsOnTheWorkerInBothFamilies) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        Peer agent(family), stranger(family);
        if (!agent.ok()) {
            ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
            GTEST_SKIP() << "no IPv6 loopback here";
        }
        events.reset();
        DWORD endpoint = open(agent.auaddr());
        ASSERT_EQ(NtSend(endpoint, transportBuffer("hello").data(), 0), 0);
        ASSERT_EQ(agent.receive(), "hello");
        stranger.answer("not for you", &agent);
        agent.answer(std::string(kNtMaxDatagram + 1, 'x'));
        agent.answer("answer");
        ASSERT_TRUE(events.waitFor([&] { return !events.datagrams.empty(); }));
        EXPECT_FALSE(events.waitFor([&] { return events.datagrams.size() > 1; }, kAbsenceWait));
        std::lock_guard guard(events.lock);
        EXPECT_EQ(events.datagrams, std::vector<std::string>{"answer"});
        Auaddr expected = agent.auaddr();
        EXPECT_EQ(std::memcmp(&events.sources[0], &expected, sizeof(Auaddr)), 0);
        for (DWORD thread : events.threads) EXPECT_EQ(thread, worker);
        EXPECT_EQ(NtClose(endpoint), 0);
    }
}

// A broadcast endpoint may send to the broadcast address and hears answers from every host.
TEST_F(TransportFixture, BroadcastEndpointSendsToBroadcastAndHearsEveryAnswer) {
    Auaddr all{};
    all.protocol = AUSRVC_PROTO_UDP;
    all.in.family = AUSRVC_AF_INET;
    all.in.port = htons(9);  // discard
    std::memset(all.in.addr, 0xFF, 4);
    DWORD broadcast = open(all, NT_OPEN_BROADCAST);
    EXPECT_EQ(NtSend(broadcast, transportBuffer("anyone?").data(), 0), 0);
    EXPECT_EQ(NtClose(broadcast), 0);

    Peer first(AF_INET), second(AF_INET);
    DWORD endpoint = open(first.auaddr(), NT_OPEN_BROADCAST);
    ASSERT_EQ(NtSend(endpoint, transportBuffer("anyone?").data(), 0), 0);
    ASSERT_EQ(first.receive(), "anyone?");
    first.answer("first");
    second.answer("second", &first);
    ASSERT_TRUE(events.waitFor([&] { return events.datagrams.size() == 2; }));
    EXPECT_EQ(NtClose(endpoint), 0);
}

// A burst of datagrams, more than one readiness event reads, comes whole and in order; one too
// large for the receive buffer is left out wherever it falls in the burst.
TEST_F(TransportFixture, ABurstArrivesWholeAndInOrder) {
    Peer agent(AF_INET);
    DWORD endpoint = open(agent.auaddr());
    ASSERT_EQ(NtSend(endpoint, transportBuffer("go").data(), 0), 0);
    ASSERT_EQ(agent.receive(), "go");
    std::vector<std::string> expected;
    for (int i = 0; i < 75; ++i) {
        if (i == 7 || i == 8 || i == 40) {
            agent.answer(std::string(kNtMaxDatagram + 1, 'x'));
            continue;
        }
        std::string datagram = "answer " + std::to_string(i);
        if (i == 20) datagram.resize(kNtMaxDatagram, '.');  // the largest that fits
        agent.answer(datagram);
        expected.push_back(datagram);
    }
    ASSERT_TRUE(events.waitFor([&] { return events.datagrams.size() >= expected.size(); }));
    EXPECT_FALSE(
        events.waitFor([&] { return events.datagrams.size() > expected.size(); }, kAbsenceWait));
    std::lock_guard guard(events.lock);
    EXPECT_EQ(events.datagrams, expected);
    EXPECT_EQ(NtClose(endpoint), 0);
}

// A procedure that closes its endpoint hears nothing more of the burst it was called for.
DWORD gCloseAfterSecond = 0;
void onReceiveThenClose(DWORD endpoint, const Auaddr* source, const BYTE* buffer, LONG status,
                        ULONG_PTR unused) {
    onReceive(endpoint, source, buffer, status, unused);
    std::lock_guard guard(gEvents->lock);
    if (gEvents->datagrams.size() == 2) NtClose(gCloseAfterSecond);
}

TEST_F(TransportFixture, AProcedureThatClosesItsEndpointHearsNoMore) {
    Peer agent(AF_INET);
    Auaddr to = agent.auaddr();
    int before = events.opens;
    ASSERT_EQ(NtOpen(window, &to, 0, onReceiveThenClose, onOpened, nullptr, &gCloseAfterSecond,
                     nullptr, nullptr),
              0);
    ASSERT_TRUE(events.waitFor([&] { return events.opens > before; }));
    ASSERT_EQ(NtSend(gCloseAfterSecond, transportBuffer("go").data(), 0), 0);
    ASSERT_EQ(agent.receive(), "go");
    for (int i = 0; i < 5; ++i) agent.answer("answer " + std::to_string(i));
    ASSERT_TRUE(events.waitFor([&] { return events.datagrams.size() >= 2; }));
    EXPECT_FALSE(events.waitFor([&] { return events.datagrams.size() > 2; }, kAbsenceWait));
    EXPECT_EQ(NtClose(gCloseAfterSecond), NT_E_ENDPOINT);  // closed by the procedure
}

// The endpoints of one window share its loop's wait: each hears its own agent, also when more of
// them are ready than one event serves; a closed one hears nothing, and after the window's last
// close a new endpoint is served again.
TEST_F(TransportFixture, EndpointsOfOneWindowEachHearTheirOwnAgent) {
    constexpr int kEndpoints = 70;
    std::vector<std::unique_ptr<Peer>> agents;
    std::vector<DWORD> endpoints;
    for (int i = 0; i < kEndpoints; ++i) {
        agents.push_back(std::make_unique<Peer>(AF_INET));
        endpoints.push_back(open(agents[i]->auaddr()));
        std::string ask = "ask " + std::to_string(i);
        ASSERT_EQ(NtSend(endpoints[i], transportBuffer(ask).data(), 0), 0);
        ASSERT_EQ(agents[i]->receive(), ask);
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kEndpoints; ++i) {
        if (i % 3 == 0) {
            ASSERT_EQ(NtClose(endpoints[i]), 0);
        } else {
            expected.push_back("answer " + std::to_string(i));
        }
    }
    for (int i = 0; i < kEndpoints; ++i) agents[i]->answer("answer " + std::to_string(i));
    ASSERT_TRUE(events.waitFor([&] { return events.datagrams.size() >= expected.size(); }));
    EXPECT_FALSE(
        events.waitFor([&] { return events.datagrams.size() > expected.size(); }, kAbsenceWait));
    {
        std::lock_guard guard(events.lock);
        std::vector<std::string> seen = events.datagrams;
        std::sort(seen.begin(), seen.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(seen, expected);
    }
    for (int i = 0; i < kEndpoints; ++i) {
        if (i % 3 == 0) continue;
        EXPECT_EQ(NtClose(endpoints[i]), 0);
    }

    events.reset();
    Peer agent(AF_INET);
    DWORD again = open(agent.auaddr());
    ASSERT_EQ(NtSend(again, transportBuffer("again").data(), 0), 0);
    ASSERT_EQ(agent.receive(), "again");
    agent.answer("still served");
    ASSERT_TRUE(events.waitFor([&] { return !events.datagrams.empty(); }));
    EXPECT_EQ(events.datagrams[0], "still served");
    EXPECT_EQ(NtClose(again), 0);
}

// After a close no procedure is called, even for a datagram already waiting.
TEST_F(TransportFixture, ClosedEndpointDeliversNothing) {
    Peer agent(AF_INET);
    DWORD endpoint = open(agent.auaddr());
    ASSERT_EQ(NtSend(endpoint, transportBuffer("ping").data(), 0), 0);
    ASSERT_EQ(agent.receive(), "ping");
    ASSERT_EQ(NtClose(endpoint), 0);
    agent.answer("late");
    EXPECT_FALSE(events.waitFor([&] { return !events.datagrams.empty(); }, kAbsenceWait));
    DWORD next = open(agent.auaddr());
    EXPECT_NE(next, endpoint);  // a handle is not handed out again at once
    EXPECT_EQ(NtClose(next), 0);
}

}  // namespace
