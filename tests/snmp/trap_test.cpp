// Traps: net-snmp's snmptrap sends version 1 traps to the engine's listener, which hands each to
// every subscriber on the main context with its community's index, its enterprise as an object
// handle and its varbinds as table items; what the descriptions cannot name is dropped.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "needs.h"
#include "oimhost/oimhost.h"
#include "snmp/snmpmgr/snmp_message.h"
#include "snmp/snmpmgr/snmpmgr.h"
#include "test_home.h"
#include "udp_peer.h"

using namespace snmpmgr;

namespace {

constexpr const char* kSnmptrap = "/usr/bin/snmptrap";
// hrDevicePrinter, an identity node of the Host Resources MIB: an enterprise the descriptions know.
constexpr const char* kKnownEnterprise = "1.3.6.1.2.1.25.3.1.5";
const std::vector<DWORD> kKnownEnterpriseOid{1, 3, 6, 1, 2, 1, 25, 3, 1, 5};
constexpr const char* kUnknownEnterprise = "1.3.6.1.4.1.9999.7";
constexpr DWORD kSysName = 0x00040004, kHrPrinterStatus = 0x0002001D;
constexpr auto kTrapWait = std::chrono::seconds(10);
// A trap that must not be delivered is given this long to show up anyway.
constexpr auto kAbsenceWait = std::chrono::milliseconds(400);

struct Trap {
    std::string agent;
    LONG status = 0;
    WORD community = 0;
    DWORD enterprise = 0;
    LONG genericTrap = 0, specificTrap = 0;
    DWORD timeStamp = 0;
    std::vector<DWORD> columns;
    std::vector<std::string> values;
    std::vector<std::vector<DWORD>> indexes;
};

struct Subscriber {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Trap> traps;
    bool waitFor(size_t count, std::chrono::milliseconds limit = kTrapWait) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return traps.size() >= count; });
    }
    size_t count() {
        std::lock_guard guard(lock);
        return traps.size();
    }
};

void onTrap(const Ovaddr* agent, LONG status, WORD community, DWORD enterprise, LONG genericTrap,
            LONG specificTrap, DWORD timeStamp, WORD count, OvMibTableItem* items,
            ULONG_PTR user) {
    Trap t;
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, agent->in.addr, address, sizeof address);
    t.agent = address;
    t.status = status;
    t.community = community;
    t.enterprise = enterprise;
    t.genericTrap = genericTrap;
    t.specificTrap = specificTrap;
    t.timeStamp = timeStamp;
    for (WORD i = 0; i < count; ++i) {
        t.columns.push_back(items[i].column);
        const OvMibValue* v = items[i].value;
        if (v->type == ber::kInteger) {
            int32_t n = 0;
            std::memcpy(&n, ovMibValueBytes(v), 4);
            t.values.push_back(std::to_string(n));
        } else {
            t.values.emplace_back(reinterpret_cast<const char*>(ovMibValueBytes(v)), v->length);
        }
        std::vector<DWORD> index;
        for (WORD k = 0; k < items[i].indexCount; ++k) {
            DWORD n = 0;
            std::memcpy(&n, ovMibValueBytes(items[i].index[k]), 4);
            index.push_back(n);
        }
        t.indexes.push_back(index);
    }
    auto* s = reinterpret_cast<Subscriber*>(user);
    std::lock_guard guard(s->lock);
    s->traps.push_back(std::move(t));
    s->changed.notify_all();
}

using snmp_peers::UdpPeer;

class Traps : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kSnmptrap, X_OK) != 0) SKIP_OUTSIDE_CI("needs net-snmp's snmptrap");
        ASSERT_TRUE(taskrt::setMainContextMode(taskrt::MainContextMode::kOwnThread));
        ASSERT_EQ(OvMibInitialize(), 0);
        started_ = true;
        port_ = snmp_peers::freeUdpPort();
        setTrapPort(static_cast<WORD>(port_));
    }
    void TearDown() override {
        if (!started_) return;
        EXPECT_EQ(OvMibShutdown(), 0);
        setTrapPort(0);
        taskrt::setMainContextMode(taskrt::MainContextMode::kCallerThread);
    }
    // snmptrap's version 1 trap to the listener; its varbinds as OID, type, value triples.
    void sendTrap(const std::string& community, const std::string& enterprise,
                  const std::vector<std::string>& varbinds = {}) {
        std::vector<std::string> args{"-v1", "-c", community, "-m", "",
                                      "127.0.0.1:" + std::to_string(port_),
                                      enterprise, "", "6", "17", "4321"};
        args.insert(args.end(), varbinds.begin(), varbinds.end());
        testing_support::Child snmptrap(kSnmptrap, args);
        ASSERT_EQ(snmptrap.wait(), 0);
    }

    testing_support::TempHome home;
    bool started_ = false;
    int port_ = 0;
};

TEST_F(Traps, EverySubscriberGetsTheTrapWithItsObjects) {
    Subscriber first, second;
    ASSERT_EQ(OvMibOpenAlert(onTrap, reinterpret_cast<ULONG_PTR>(&first)), 0);
    ASSERT_EQ(OvMibOpenAlert(onTrap, reinterpret_cast<ULONG_PTR>(&second)), 0);
    sendTrap("PUBLIC", kKnownEnterprise,
             {"1.3.6.1.2.1.1.5.0", "s", "printer-7", "1.3.6.1.2.1.25.3.5.1.1.3", "i", "5",
              "1.3.6.1.4.1.9999.1", "i", "-2"});
    ASSERT_TRUE(first.waitFor(1));
    ASSERT_TRUE(second.waitFor(1));
    DWORD enterprise = OimHandleFromOid(static_cast<UINT>(kKnownEnterpriseOid.size()),
                                        kKnownEnterpriseOid.data());
    ASSERT_NE(enterprise, 0u);
    for (Subscriber* s : {&first, &second}) {
        ASSERT_EQ(s->count(), 1u);
        const Trap& t = s->traps[0];
        EXPECT_EQ(t.agent, "127.0.0.1");
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.community, 0) << "compared in lower case with \"public\"";
        EXPECT_EQ(t.enterprise, enterprise);
        EXPECT_EQ(t.genericTrap, 6);
        EXPECT_EQ(t.specificTrap, 17);
        EXPECT_EQ(t.timeStamp, 4321u);
        EXPECT_EQ(t.columns, (std::vector<DWORD>{kSysName, kHrPrinterStatus, 0}));
        EXPECT_EQ(t.values, (std::vector<std::string>{"printer-7", "5", "-2"}));
        EXPECT_EQ(t.indexes, (std::vector<std::vector<DWORD>>{{}, {3}, {}}));
    }
}

TEST_F(Traps, CommunitiesAreIndexedAndWhatCannotBeNamedIsDropped) {
    Subscriber s;
    ASSERT_EQ(OvMibOpenAlert(onTrap, reinterpret_cast<ULONG_PTR>(&s)), 0);
    // Not traps, or not readable: dropped without a word.
    UdpPeer stranger;
    stranger.sendTo(port_, "\x30\x03\x02\x01");
    std::string get(64, '\0');
    PduHeader pdu;
    pdu.requestId = 7;
    ber::Writer out(reinterpret_cast<uint8_t*>(get.data()), get.size());
    ASSERT_TRUE(encodeMessage(out, "public", pdu, nullptr, 0));
    stranger.sendTo(port_, get.substr(0, out.size()));
    // An enterprise the descriptions do not know: dropped.
    sendTrap("public", kUnknownEnterprise);
    struct Case {
        std::string community;
        WORD index;
    } cases[] = {{"public", 0}, {"mirt_guest", 2}, {"Dalmorwick", 3}, {"stranger", 9}};
    for (const Case& c : cases) sendTrap(c.community, kKnownEnterprise);
    ASSERT_TRUE(s.waitFor(std::size(cases)));
    std::this_thread::sleep_for(kAbsenceWait);
    ASSERT_EQ(s.count(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(s.traps[i].community, cases[i].index) << cases[i].community;
}

TEST_F(Traps, ClosingFreesThePortAndABusyPortFailsTheSubscription) {
    Subscriber s;
    EXPECT_EQ(OvMibOpenAlert(nullptr, 0), OVMIB_E_INVALID);
    {
        UdpPeer holder(port_);
        ASSERT_TRUE(holder.bound());
        EXPECT_EQ(OvMibOpenAlert(onTrap, reinterpret_cast<ULONG_PTR>(&s)), OVMIB_E_TRAP_PORT);
    }
    ASSERT_EQ(OvMibOpenAlert(onTrap, reinterpret_cast<ULONG_PTR>(&s)), 0);
    sendTrap("public", kKnownEnterprise);
    ASSERT_TRUE(s.waitFor(1));
    ASSERT_EQ(OvMibCloseAlert(), 0);
    // The transport closes the socket as soon as its poller is out of poll().
    auto until = std::chrono::steady_clock::now() + kTrapWait;
    bool freed = false;
    while (!freed && std::chrono::steady_clock::now() < until) {
        freed = UdpPeer(port_).bound();
        if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(freed) << "the listener still holds the trap port";
    sendTrap("public", kKnownEnterprise);
    std::this_thread::sleep_for(kAbsenceWait);
    EXPECT_EQ(s.count(), 1u);
}

// A subscriber that closes another from its callback: the one closed is not called for the trap
// being delivered (its user value may be gone), nor for later ones.
struct Closing {
    std::atomic<int> calls{0};
    std::atomic<DWORD> other{0};
};
void closingTrap(const Auaddr*, LONG, WORD, DWORD, LONG, LONG, DWORD, WORD, OvMibObject*,
                 ULONG_PTR user) {
    auto* c = reinterpret_cast<Closing*>(user);
    ++c->calls;
    if (DWORD other = c->other.exchange(0)) {
        EXPECT_EQ(AuSnmpCloseAlert(other), 0);
    }
}

TEST_F(Traps, SubscriberClosedByAnEarlierCallbackIsNotCalled) {
    Closing first, second;
    Auaddr listen{};
    listen.protocol = AUSRVC_PROTO_UDP;
    listen.in.family = AUSRVC_AF_INET;
    DWORD a = 0, b = 0;
    ASSERT_EQ(AuSnmpOpenAlert(&listen, &a, 0, closingTrap, reinterpret_cast<ULONG_PTR>(&first)), 0);
    ASSERT_EQ(AuSnmpOpenAlert(&listen, &b, 0, closingTrap, reinterpret_cast<ULONG_PTR>(&second)),
              0);
    first.other = b;
    sendTrap("public", kKnownEnterprise);
    sendTrap("public", kKnownEnterprise);
    // Traps are delivered one at a time: once the second reaches `first`, the first is done.
    auto until = std::chrono::steady_clock::now() + kTrapWait;
    while (first.calls < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(first.calls.load(), 2);
    EXPECT_EQ(second.calls.load(), 0) << "called after AuSnmpCloseAlert";
    EXPECT_EQ(AuSnmpCloseAlert(a), 0);
}

}  // namespace

// ---- a close held on its way to the worker ----

namespace {

// While set to a thread, that thread's next post to a context waits a while (the step that
// hands each call to the engine's worker), and `held` tells it has come.
std::atomic<std::thread::id> holdThread{};
std::atomic<bool> held{false};
constexpr auto kHold = std::chrono::milliseconds(500);

}  // namespace

// Stands in for the runtime's post in this program.
extern "C" __attribute__((visibility("default"))) LONG AuSrvcPostMessage(DWORD contextId,
                                                                         UINT message,
                                                                         WPARAM wParam,
                                                                         LPARAM lParam) {
    static auto runtime =
        reinterpret_cast<decltype(&AuSrvcPostMessage)>(dlsym(RTLD_NEXT, "AuSrvcPostMessage"));
    if (holdThread.load() == std::this_thread::get_id()) {
        holdThread = std::thread::id();
        held = true;
        std::this_thread::sleep_for(kHold);
    }
    return runtime(contextId, message, wParam, lParam);
}

namespace {

// A subscription made while the last subscriber's close is being handed to the worker still
// has a listener: it comes after the close and opens the listener again. (The close is held in
// its post; a subscription that overtook it there would find the listener open, take a place,
// and lose the listener to the close.)
TEST_F(Traps, SubscriptionDuringTheLastCloseKeepsAListener) {
    Closing first, later;
    Auaddr listen{};
    listen.protocol = AUSRVC_PROTO_UDP;
    listen.in.family = AUSRVC_AF_INET;
    DWORD a = 0, b = 0;
    ASSERT_EQ(AuSnmpOpenAlert(&listen, &a, 0, closingTrap, reinterpret_cast<ULONG_PTR>(&first)), 0);
    held = false;
    std::thread closer([&] {
        holdThread = std::this_thread::get_id();
        EXPECT_EQ(AuSnmpCloseAlert(a), 0);
    });
    auto until = std::chrono::steady_clock::now() + kTrapWait;
    while (!held && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(held.load());
    EXPECT_EQ(AuSnmpOpenAlert(&listen, &b, 0, closingTrap, reinterpret_cast<ULONG_PTR>(&later)),
              0);
    closer.join();
    sendTrap("public", kKnownEnterprise);
    until = std::chrono::steady_clock::now() + kTrapWait;
    while (later.calls == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(later.calls.load(), 1) << "the listener was closed under the subscriber";
    EXPECT_EQ(first.calls.load(), 0);
    EXPECT_EQ(AuSnmpCloseAlert(b), 0);
}

}  // namespace
