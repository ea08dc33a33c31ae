// The request engine against snmpd (reads, noSuchName, column walks) and against a scripted agent
// of the test (drops, splits, windows, tooBig, bad answers, the walk's cap).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine_helpers.h"
#include "loopback_capture.h"
#include "needs.h"
#include "nettrans/nettrans.h"
#include "snmp/snmpmgr/snmp_message.h"
#include "snmp/snmpmgr/snmpmgr.h"
#include "scripted_agent.h"
#include "snmp_bytes.h"
#include "snmpd_peer.h"
#include "test_home.h"
#include "udp_peer.h"
#include "win/log.h"
#include "win/module.h"

using namespace snmpmgr;
using snmp_peers::ScriptedAgent;
using Clock = std::chrono::steady_clock;

namespace {

using snmp_peers::loopbackAgent;

// MIB-II objects of our descriptions, and one of the maker's MIB that snmpd does not serve.
constexpr DWORD sysContact = 0x00040003, sysName = 0x00040004, sysLocation = 0x00040005,
                sysDescr = 0x0004000A, ifDescr = 0x00040012, kDeviceName = 0x10000001;
const std::vector<uint32_t> kSysNameOid{1, 3, 6, 1, 2, 1, 1, 5, 0};
const std::vector<uint32_t> kIfDescrOid{1, 3, 6, 1, 2, 1, 2, 2, 1, 2};

// Completions arrive within the engine's time-out and retries; loopback answers are immediate.
constexpr auto kCompletionWait = std::chrono::seconds(20);
// A datagram that must not come is given this long to show up anyway.
constexpr int kAbsenceWaitMs = 400;
// Longer than the shortest time-out (3000 ms): a retry would have come within it.
constexpr int kPastTimeOutMs = 3500;
constexpr uint8_t kTooBig = 1;
constexpr uint8_t kGenErr = 5;

struct Completion {
    LONG status = 0;
    DWORD handle = 0;
    WORD agentPort = 0;  // network order
    std::vector<DWORD> objects;
    std::vector<std::string> values;
    std::vector<std::vector<DWORD>> indexes;  // column walks: the INTEGER index of each row
};

struct Collector {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Completion> done;
    void add(Completion c) {
        std::lock_guard guard(lock);
        done.push_back(std::move(c));
        changed.notify_all();
    }
    bool waitFor(size_t count, std::chrono::milliseconds limit = kCompletionWait) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return done.size() >= count; });
    }
};

std::string valueText(const OvMibValue* v) {
    return v ? std::string(reinterpret_cast<const char*>(ovMibValueBytes(v)), v->length) : "";
}

void onObjects(const Ovaddr* agent, DWORD handle, LONG status, WORD, WORD count, void* results,
               ULONG_PTR user) {
    Completion c{status, handle, agent->in.port, {}, {}, {}};
    auto* objects = static_cast<OvMibObjectValue*>(results);
    for (WORD i = 0; i < count; ++i) {
        c.objects.push_back(objects[i].object);
        c.values.push_back(valueText(objects[i].value));
    }
    reinterpret_cast<Collector*>(user)->add(std::move(c));
}

void onRows(const Ovaddr*, DWORD handle, LONG status, WORD, WORD count, void* results,
            ULONG_PTR user) {
    Completion c{status, handle, 0, {}, {}, {}};
    auto* items = static_cast<OvMibTableItem*>(results);
    for (WORD i = 0; i < count; ++i) {
        c.objects.push_back(items[i].column);
        c.values.push_back(valueText(items[i].value));
        std::vector<DWORD> index;
        for (WORD k = 0; k < items[i].indexCount; ++k) {
            DWORD v = 0;
            std::memcpy(&v, ovMibValueBytes(items[i].index[k]), 4);
            index.push_back(v);
        }
        c.indexes.push_back(index);
    }
    reinterpret_cast<Collector*>(user)->add(std::move(c));
}


// The engine started with its callbacks on a main context of the runtime's own.
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(taskrt::setMainContextMode(taskrt::MainContextMode::kOwnThread));
        ASSERT_EQ(OvMibInitialize(), 0);
    }
    void TearDown() override {
        EXPECT_EQ(OvMibShutdown(), 0);
        taskrt::setMainContextMode(taskrt::MainContextMode::kCallerThread);
    }
    DWORD open(int port, WORD window = 2, DWORD flags = 0) {
        setAgentPort(static_cast<WORD>(port));
        Ovaddr agent = loopbackAgent();
        DWORD handle = 0;
        EXPECT_EQ(OvMibOpen(flags, window, &agent, &handle), 0);
        EXPECT_NE(handle, 0u);
        return handle;
    }
    LONG read(DWORD handle, const std::vector<DWORD>& objects) {
        return OvMibReadObjects(handle, 0, static_cast<WORD>(objects.size()), objects.data(),
                                onObjects, reinterpret_cast<ULONG_PTR>(&collector));
    }

    testing_support::TempHome home;
    Collector collector;
};

// 30 short objects: a read of them goes in several messages.
std::vector<DWORD> thirtyObjects() {
    std::vector<DWORD> objects(30);
    for (size_t i = 0; i < objects.size(); ++i)
        objects[i] = std::vector<DWORD>{sysName, sysDescr, sysContact}[i % 3];
    return objects;
}

// ---- against snmpd ----

class AgainstSnmpd : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        snmpd = std::make_unique<snmp_peers::Snmpd>(home.path());
        if (!snmpd->running()) SKIP_OUTSIDE_CI("snmpd (package snmpd)");
    }
    std::unique_ptr<snmp_peers::Snmpd> snmpd;
};

TEST_F(AgainstSnmpd, ThreeObjectsComeBackInOneCallback) {
    DWORD handle = open(snmpd->port());
    ASSERT_EQ(read(handle, {sysDescr, sysName, sysContact}), 0);
    ASSERT_TRUE(collector.waitFor(1));
    std::lock_guard guard(collector.lock);
    ASSERT_EQ(collector.done.size(), 1u);
    const Completion& c = collector.done[0];
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.handle, handle);
    EXPECT_EQ(c.objects, (std::vector<DWORD>{sysDescr, sysName, sysContact}));
    EXPECT_EQ(c.values[1], snmp_peers::Snmpd::kSysName);
    EXPECT_EQ(c.values[2], "nobody");
    EXPECT_EQ(OvMibClose(handle), 0);
}

TEST_F(AgainstSnmpd, NoSuchNameOnOneOfThreeGivesThreeCompletions) {
    DWORD handle = open(snmpd->port());
    ASSERT_EQ(read(handle, {sysName, kDeviceName, sysLocation}), 0);
    ASSERT_TRUE(collector.waitFor(3));
    std::lock_guard guard(collector.lock);
    ASSERT_EQ(collector.done.size(), 3u);
    std::set<std::pair<DWORD, LONG>> seen;
    for (const Completion& c : collector.done) {
        ASSERT_EQ(c.objects.size(), 1u);
        seen.insert({c.objects[0], c.status});
    }
    EXPECT_EQ(seen, (std::set<std::pair<DWORD, LONG>>{
                        {sysName, 0}, {kDeviceName, OVMIB_E_NO_SUCH_NAME}, {sysLocation, 0}}));
}

TEST_F(AgainstSnmpd, ColumnWalkGivesEveryRowWithItsIndexInOneCallback) {
    DWORD handle = open(snmpd->port());
    ASSERT_EQ(
        OvMibReadTableColumn(handle, 0, ifDescr, onRows, reinterpret_cast<ULONG_PTR>(&collector)),
        0);
    ASSERT_TRUE(collector.waitFor(1));
    std::lock_guard guard(collector.lock);
    const Completion& c = collector.done[0];
    EXPECT_EQ(c.status, 0);
    ASSERT_FALSE(c.values.empty());
    EXPECT_NE(std::find(c.values.begin(), c.values.end(), "lo"), c.values.end());
    for (const auto& index : c.indexes) EXPECT_EQ(index.size(), 1u);
}

// With window 1 the engine has one request out at a time against snmpd too: in a capture of the
// agent's port, every request of a 30-object read is answered before the next one leaves (a
// retry, with the same request id, would not count as a second request).
TEST_F(AgainstSnmpd, WindowOneShowsOneRequestOutstandingOnTheWire) {
    if (!testing_support::LoopbackCapture::available()) SKIP_OUTSIDE_CI("needs root and tshark");
    testing_support::LoopbackCapture capture(home.path() + "/lo.pcapng", "udp", snmpd->port(),
                                             "snmp");
    DWORD handle = open(snmpd->port(), 1);
    ASSERT_EQ(read(handle, thirtyObjects()), 0);
    size_t messages = 0;
    {
        std::unique_lock guard(collector.lock);
        auto objectsBack = [&] {
            size_t n = 0;
            for (const Completion& c : collector.done) n += c.objects.size();
            return n;
        };
        ASSERT_TRUE(collector.changed.wait_for(guard, kCompletionWait,
                                               [&] { return objectsBack() >= 30; }));
        for (const Completion& c : collector.done) EXPECT_EQ(c.status, 0);
        messages = collector.done.size();
    }
    capture.stop();

    testing_support::RunResult packets = capture.read(
        "snmp", {"-T", "fields", "-e", "udp.dstport", "-e", "snmp.data", "-e", "snmp.request_id"});
    ASSERT_EQ(packets.exitCode, 0) << packets.err;
    std::istringstream lines(packets.out);
    std::string outstanding, line;
    std::set<std::string> ids;
    size_t requests = 0, answers = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        int port = 0;
        std::string pdu, id;
        fields >> port >> pdu >> id;
        if (port == snmpd->port()) {
            EXPECT_EQ(pdu, "0") << line;  // GetRequest
            EXPECT_TRUE(outstanding.empty() || outstanding == id)
                << "request " << id << " left while " << outstanding << " was unanswered";
            if (outstanding != id) {
                EXPECT_TRUE(ids.insert(id).second) << "request id " << id << " used twice";
                ++requests;
            }
            outstanding = id;
        } else {
            EXPECT_EQ(pdu, "2") << line;  // GetResponse
            EXPECT_EQ(id, outstanding) << "an answer to no outstanding request";
            outstanding.clear();
            ++answers;
        }
    }
    EXPECT_GT(requests, 2u) << packets.out;
    EXPECT_EQ(requests, messages) << packets.out;
    EXPECT_EQ(answers, requests) << packets.out;
    EXPECT_TRUE(outstanding.empty());
}

// ---- against a scripted agent ----

using WithScriptedAgent = EngineFixture;

// A time-out of 1000 counts as 3000, and the retry carries the same bytes, request id included.
TEST_F(WithScriptedAgent, RetryComesAfterThreeSecondsWithTheSameRequestId) {
    OvMibConfigRecord config{1000, 1};
    ASSERT_EQ(OvMibConfig(&config), 0);
    ScriptedAgent agent;
    DWORD handle = open(agent.port());
    ASSERT_EQ(read(handle, {sysName}), 0);
    DecodedMessage first, retry;
    ASSERT_TRUE(agent.receive(first));  // dropped
    std::string firstBytes = agent.raw;
    auto sent = Clock::now();
    ASSERT_TRUE(agent.receive(retry));
    auto gap = Clock::now() - sent;
    EXPECT_GE(gap, std::chrono::milliseconds(2900));
    EXPECT_LT(gap, std::chrono::milliseconds(4500));
    EXPECT_EQ(agent.raw, firstBytes);
    EXPECT_EQ(retry.requestId >> 16, handle & 0xFFFF);
    EXPECT_EQ(retry.varbinds()[0].oidCount, kSysNameOid.size());  // asked with its ".0"
    agent.answer(retry, "agent");
    ASSERT_TRUE(collector.waitFor(1));
    std::lock_guard guard(collector.lock);
    EXPECT_EQ(collector.done[0].status, 0);
    EXPECT_EQ(collector.done[0].values, std::vector<std::string>{"agent"});
}

// After the last retry the message completes with the time-out code and no objects.
TEST_F(WithScriptedAgent, NoAnswerAtAllCompletesWithTimeOut) {
    OvMibConfigRecord config{1000, 0};
    ASSERT_EQ(OvMibConfig(&config), 0);
    ScriptedAgent agent;
    DWORD handle = open(agent.port());
    ASSERT_EQ(read(handle, {sysName}), 0);
    ASSERT_TRUE(collector.waitFor(1));
    std::lock_guard guard(collector.lock);
    EXPECT_EQ(collector.done[0].status, OVMIB_E_TIMEOUT);
    EXPECT_TRUE(collector.done[0].objects.empty());
}

// 30 objects go in several messages of at most 160 bytes with distinct request ids; with window 1
// (and window 0, taken as 1) the next one leaves only after the last was answered, and each
// message completes by itself.
TEST_F(WithScriptedAgent, ThirtyObjectsSplitIntoSmallMessagesOneAtATimeInWindowOne) {
    for (WORD window : {1, 0}) {
        SCOPED_TRACE("window " + std::to_string(window));
        ScriptedAgent agent;
        DWORD handle = open(agent.port(), window);
        std::vector<DWORD> objects = thirtyObjects();
        ASSERT_EQ(read(handle, objects), 0);
        std::set<uint32_t> ids;
        size_t carried = 0, messages = 0;
        DecodedMessage request, extra;
        while (carried < objects.size()) {
            ASSERT_TRUE(agent.receive(request)) << "after " << carried << " objects";
            EXPECT_LE(agent.raw.size(), 160u);
            EXPECT_GT(request.varbinds().size(), 1u);
            EXPECT_TRUE(ids.insert(request.requestId).second);
            EXPECT_FALSE(agent.receive(extra, kAbsenceWaitMs)) << "two requests outstanding";
            carried += request.varbinds().size();
            ++messages;
            agent.answer(request, "v");
        }
        EXPECT_GT(messages, 2u);
        ASSERT_TRUE(collector.waitFor(messages));
        std::lock_guard guard(collector.lock);
        size_t objectsBack = 0;
        for (const Completion& c : collector.done) objectsBack += c.objects.size();
        EXPECT_EQ(objectsBack, 30u);
        collector.done.clear();
    }
}

// Request ids: the endpoint's handle in the high 16 bits, and per session a number that runs
// 1 to 254 from after the last one used, wraps to 1, and passes over a number whose message is
// still waiting for its answer.
TEST_F(WithScriptedAgent, RequestIdNumbersWrapAfter254AndSkipOneStillPending) {
    OvMibConfigRecord config{60000, 0};  // the held message stays pending through the test
    ASSERT_EQ(OvMibConfig(&config), 0);
    ScriptedAgent agent;
    DWORD handle = open(agent.port(), 2);
    constexpr uint32_t kHeld = 5;
    std::vector<uint32_t> expected;
    for (uint32_t n = 1; n <= 254; ++n) expected.push_back(n);
    for (uint32_t n = 1; n <= 12; ++n)
        if (n != kHeld) expected.push_back(n);
    std::vector<uint32_t> seen;
    DecodedMessage request, held;
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(read(handle, {sysName}), 0);
        DecodedMessage& r = seen.size() + 1 == kHeld ? held : request;
        ASSERT_TRUE(agent.receive(r)) << "request " << i;
        EXPECT_EQ(r.requestId >> 16, handle & 0xFFFF);
        seen.push_back(r.requestId & 0xFFFF);
        if (&r == &held) continue;  // stays unanswered
        agent.answer(r, "v");
        // Its number is free again once it completed.
        ASSERT_TRUE(collector.waitFor(seen.size() - (seen.size() >= kHeld ? 1 : 0)));
    }
    // The first round, then the numbers after the wrap (printed apart: the whole is too long).
    EXPECT_EQ(std::vector<uint32_t>(seen.begin(), seen.begin() + 254),
              std::vector<uint32_t>(expected.begin(), expected.begin() + 254));
    EXPECT_EQ(std::vector<uint32_t>(seen.begin() + 254, seen.end()),
              std::vector<uint32_t>(expected.begin() + 254, expected.end()));
    agent.answer(held, "late");
    ASSERT_TRUE(collector.waitFor(expected.size()));
    std::lock_guard guard(collector.lock);
    EXPECT_EQ(collector.done.back().values, std::vector<std::string>{"late"});
}

// A broadcast stays pending until its time-out and every agent's answer is delivered with that
// agent's address; having been answered, it does not end in a time-out.
TEST_F(WithScriptedAgent, BroadcastDeliversEveryAnswerUntilItsTimeOut) {
    OvMibConfigRecord config{1000, 3};
    ASSERT_EQ(OvMibConfig(&config), 0);
    ScriptedAgent first, second;
    DWORD handle = open(first.port(), 1, NT_OPEN_BROADCAST);
    ASSERT_EQ(read(handle, {sysName}), 0);
    DecodedMessage request;
    ASSERT_TRUE(first.receive(request));
    second.replyTo(first);
    first.answer(request, "first");
    second.answer(request, "second");
    ASSERT_TRUE(collector.waitFor(2));
    EXPECT_FALSE(first.receive(request, kPastTimeOutMs)) << "a broadcast is not retried";
    EXPECT_FALSE(collector.waitFor(3, std::chrono::milliseconds(kAbsenceWaitMs)));
    std::lock_guard guard(collector.lock);
    std::set<std::pair<std::string, WORD>> answers;
    for (const Completion& c : collector.done) {
        EXPECT_EQ(c.status, 0);
        answers.insert({c.values.at(0), ntohs(c.agentPort)});
    }
    EXPECT_EQ(answers, (std::set<std::pair<std::string, WORD>>{{"first", first.port()},
                                                               {"second", second.port()}}));
}

// tooBig on a message of three: each object again alone, three completions; the answers that
// cannot be matched (broken BER, an unknown request id) change nothing on the way.
TEST_F(WithScriptedAgent, TooBigSplitsTheMessageAndStrayAnswersChangeNothing) {
    ScriptedAgent agent;
    DWORD handle = open(agent.port());
    ASSERT_EQ(read(handle, {sysName, sysDescr, sysContact}), 0);
    DecodedMessage request;
    ASSERT_TRUE(agent.receive(request));
    ASSERT_EQ(request.varbinds().size(), 3u);
    agent.sendRaw(std::string("\x30\x82\xff\xff garbage", 12));
    agent.answer(request, "x", 0, request.requestId ^ 0x7);
    agent.answer(request, "", kTooBig);
    std::set<uint32_t> ids{request.requestId};
    for (int i = 0; i < 3; ++i) {
        DecodedMessage single;
        ASSERT_TRUE(agent.receive(single));
        EXPECT_EQ(single.varbinds().size(), 1u);
        EXPECT_TRUE(ids.insert(single.requestId).second);
        agent.answer(single, "one");
    }
    ASSERT_TRUE(collector.waitFor(3));
    EXPECT_FALSE(collector.waitFor(4, std::chrono::milliseconds(kAbsenceWaitMs)));
    std::lock_guard guard(collector.lock);
    for (const Completion& c : collector.done) {
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.values, std::vector<std::string>{"one"});
    }
}

// genErr on a message of several objects splits it as every error status does: each object is
// asked again alone, and only the one the agent cannot serve fails, with genErr.
TEST_F(WithScriptedAgent, GenErrSplitsTheMessageAndOnlyTheFailingObjectFails) {
    ScriptedAgent agent;
    DWORD handle = open(agent.port());
    ASSERT_EQ(read(handle, {sysName, sysDescr, sysContact}), 0);
    DecodedMessage request;
    ASSERT_TRUE(agent.receive(request));
    ASSERT_EQ(request.varbinds().size(), 3u);
    agent.answer(request, "", kGenErr);
    for (int i = 0; i < 3; ++i) {
        DecodedMessage single;
        ASSERT_TRUE(agent.receive(single));
        ASSERT_EQ(single.varbinds().size(), 1u);
        bool failing = i == 1;
        agent.answer(single, failing ? "" : "one", failing ? kGenErr : 0);
    }
    ASSERT_TRUE(collector.waitFor(3));
    std::lock_guard guard(collector.lock);
    int failed = 0;
    for (const Completion& c : collector.done) {
        if (c.status == 0) {
            EXPECT_EQ(c.values, std::vector<std::string>{"one"});
        } else {
            EXPECT_EQ(c.status, OVMIB_E_AGENT(kGenErr));
            ++failed;
        }
    }
    EXPECT_EQ(failed, 1);
}

// An answer that cannot be decoded, one that names another object, and the agent's genErr each
// complete the message with a code of their own, and only the agent's error names the object.
TEST_F(WithScriptedAgent, BadAnswersCompleteWithCodesOfTheirOwn) {
    enum class Answer { Undecodable, OtherObject, GenErr };
    const struct {
        Answer answer;
        LONG status;
        size_t objects;
    } cases[] = {{Answer::Undecodable, OVMIB_E_BAD_ANSWER, 0},
                 {Answer::OtherObject, OVMIB_E_UNEXPECTED, 0},
                 {Answer::GenErr, OVMIB_E_GEN_ERR, 1}};
    ScriptedAgent agent;
    DWORD handle = open(agent.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        ASSERT_EQ(read(handle, {sysName}), 0);
        DecodedMessage request;
        ASSERT_TRUE(agent.receive(request));
        if (c.answer == Answer::Undecodable) {
            // A varbind without its name: the header up to the request id is sound.
            const uint8_t nameless[] = {0x30, 0x02, 0x05, 0x00};
            PduHeader pdu;
            pdu.type = kGetResponse;
            pdu.requestId = request.requestId;
            uint8_t out[256];
            ber::Writer message(out, sizeof out);
            ASSERT_TRUE(encodeMessage(message, "public", pdu, nameless, sizeof nameless));
            agent.sendRaw(std::string(reinterpret_cast<const char*>(out), message.size()));
        } else if (c.answer == Answer::OtherObject) {
            const std::vector<uint32_t> sysContactOid{1, 3, 6, 1, 2, 1, 1, 4, 0};
            agent.answer(request, "x", 0, 0, &sysContactOid);
        } else {
            agent.answer(request, "", kGenErr);
        }
        ASSERT_TRUE(collector.waitFor(1));
        std::lock_guard guard(collector.lock);
        EXPECT_EQ(collector.done[0].status, c.status);
        EXPECT_EQ(collector.done[0].objects.size(), c.objects);
        collector.done.clear();
    }
}

// A Set whose lone varbind makes the message longer than 480 bytes is refused before sending.
TEST_F(WithScriptedAgent, OversizedSetIsRefusedBeforeAnythingIsSent) {
    ScriptedAgent agent;
    DWORD handle = open(agent.port());
    std::vector<BYTE> block(sizeof(OvMibValue) + 470);
    auto* value = reinterpret_cast<OvMibValue*>(block.data());
    value->type = ber::kOctetString;
    value->length = 470;
    std::memset(ovMibValueBytes(value), 'a', 470);
    OvMibObjectValue item{sysName, value};
    EXPECT_EQ(
        OvMibWriteObjects(handle, 0, 1, &item, onObjects, reinterpret_cast<ULONG_PTR>(&collector)),
        OVMIB_E_TOO_LARGE);
    DecodedMessage request;
    EXPECT_FALSE(agent.receive(request, kAbsenceWaitMs));
    value->length = 400;  // fits alone
    ASSERT_EQ(
        OvMibWriteObjects(handle, 0, 1, &item, onObjects, reinterpret_cast<ULONG_PTR>(&collector)),
        0);
    ASSERT_TRUE(agent.receive(request));
    EXPECT_EQ(request.pduType, kSetRequest);
    EXPECT_LE(agent.raw.size(), 480u);
    agent.answer(request, "x");
    // At every size up to the limit the message that goes out is within it: its size is planned
    // with a request id as long as a real one, not with the one byte of -1.
    for (DWORD length = 401; length <= 470; ++length) {
        SCOPED_TRACE(length);
        value->length = length;
        LONG result = OvMibWriteObjects(handle, 0, 1, &item, onObjects,
                                        reinterpret_cast<ULONG_PTR>(&collector));
        if (result != 0) {
            EXPECT_EQ(result, OVMIB_E_TOO_LARGE);
            continue;
        }
        ASSERT_TRUE(agent.receive(request));
        EXPECT_LE(agent.raw.size(), 480u);
        agent.answer(request, "x");
    }
}

// A column walk stops at 255 rows even when the agent has more.
TEST_F(WithScriptedAgent, ColumnWalkStopsAt255Rows) {
    ScriptedAgent agent;
    DWORD handle = open(agent.port());
    ASSERT_EQ(
        OvMibReadTableColumn(handle, 0, ifDescr, onRows, reinterpret_cast<ULONG_PTR>(&collector)),
        0);
    DecodedMessage request;
    int requests = 0;
    while (agent.receive(request, kAbsenceWaitMs)) {
        ASSERT_EQ(request.pduType, kGetNextRequest);
        ++requests;
        std::vector<uint32_t> row = kIfDescrOid;
        row.push_back(static_cast<uint32_t>(requests));
        agent.answer(request, "if" + std::to_string(requests), 0, 0, &row);
    }
    EXPECT_EQ(requests, 255);
    ASSERT_TRUE(collector.waitFor(1));
    std::lock_guard guard(collector.lock);
    ASSERT_EQ(collector.done.size(), 1u);
    EXPECT_EQ(collector.done[0].values.size(), 255u);
    EXPECT_EQ(collector.done[0].indexes[254], std::vector<DWORD>{255});
}

// A round of a walk answered with no varbind, or with more varbinds than columns asked, is not
// the column's end: the walk fails and hands back none of the rows it had.
TEST_F(WithScriptedAgent, WalkRoundAnsweredWithTheWrongVarbindCountFails) {
    for (size_t varbinds : {0, 2}) {
        SCOPED_TRACE(std::to_string(varbinds) + " varbinds");
        ScriptedAgent agent;
        DWORD handle = open(agent.port());
        ASSERT_EQ(OvMibReadTableColumn(handle, 0, ifDescr, onRows,
                                       reinterpret_cast<ULONG_PTR>(&collector)),
                  0);
        DecodedMessage request;
        ASSERT_TRUE(agent.receive(request));
        std::vector<uint32_t> row = kIfDescrOid;
        row.push_back(1);
        agent.answer(request, "if1", 0, 0, &row);
        ASSERT_TRUE(agent.receive(request));
        uint8_t area[256];
        ber::Writer list(area, sizeof area);
        for (uint32_t n = 2; n < 2 + varbinds; ++n) {
            row.back() = n;
            ASSERT_TRUE(encodeVarbind(list, row.data(), row.size(), ber::kOctetString,
                                      reinterpret_cast<const uint8_t*>("if"), 2));
        }
        PduHeader pdu;
        pdu.type = kGetResponse;
        pdu.requestId = request.requestId;
        uint8_t out[512];
        ber::Writer message(out, sizeof out);
        ASSERT_TRUE(encodeMessage(message, "public", pdu, list.data(), list.size()));
        agent.sendRaw(std::string(reinterpret_cast<const char*>(out), message.size()));
        ASSERT_TRUE(collector.waitFor(1));
        std::lock_guard guard(collector.lock);
        ASSERT_EQ(collector.done.size(), 1u);
        EXPECT_EQ(collector.done[0].status, OVMIB_E_UNEXPECTED);
        EXPECT_TRUE(collector.done[0].values.empty());
        collector.done.clear();
    }
}

// A walk follows one agent's rows: a broadcast session refuses it before anything is sent.
TEST_F(WithScriptedAgent, BroadcastSessionRefusesAColumnWalk) {
    ScriptedAgent agent;
    DWORD handle = open(agent.port(), 1, NT_OPEN_BROADCAST);
    EXPECT_EQ(
        OvMibReadTableColumn(handle, 0, ifDescr, onRows, reinterpret_cast<ULONG_PTR>(&collector)),
        OVMIB_E_INVALID);
    DecodedMessage request;
    EXPECT_FALSE(agent.receive(request, kAbsenceWaitMs));
    ASSERT_EQ(read(handle, {sysName}), 0) << "other requests still go";
    EXPECT_TRUE(agent.receive(request));
}

// Before the engine starts, every request answers that it is not ready, whatever its objects.
TEST(EngineBeforeStart, RequestsAnswerNotReady) {
    DWORD object = sysName;
    OvMibTableItem item{};
    item.column = ifDescr;
    OvMibObjectValue write{sysName, nullptr};
    EXPECT_EQ(OvMibReadObjects(5, 0, 1, &object, onObjects, 0), OVMIB_E_NOT_READY);
    EXPECT_EQ(OvMibReadTableObjects(5, 0, 1, &item, onObjects, 0), OVMIB_E_NOT_READY);
    EXPECT_EQ(OvMibReadTableColumn(5, 0, ifDescr, onRows, 0), OVMIB_E_NOT_READY);
    EXPECT_EQ(OvMibWriteObjects(5, 0, 1, &write, onObjects, 0), OVMIB_E_NOT_READY);
    // The argument checks still come first.
    EXPECT_EQ(OvMibReadObjects(5, 0, 0, &object, onObjects, 0), OVMIB_E_COUNT_ZERO);
}

TEST_F(EngineFixture, CallsRefusedBeforeAnythingIsPosted) {
    DWORD object = sysName;
    EXPECT_EQ(OvMibReadObjects(5, 0, 0, &object, onObjects, 0), OVMIB_E_COUNT_ZERO);
    EXPECT_EQ(OvMibReadObjects(0, 0, 1, &object, onObjects, 0), OVMIB_E_NULL_HANDLE);
    EXPECT_EQ(OvMibReadObjects(5, 0, 1, &object, nullptr, 0), OVMIB_E_INVALID);
    EXPECT_EQ(OvMibReadObjects(5, 0, 1, &object, onObjects, 0), OVMIB_E_NOT_OPEN);
    DWORD unknown = 0x7FFF7FFF;
    EXPECT_EQ(OvMibReadObjects(5, 0, 1, &unknown, onObjects, 0), OVMIB_E_UNKNOWN_OBJECT);
    EXPECT_EQ(OvMibConfig(nullptr), OVMIB_E_NULL_CONFIG);
    WORD index = 9;
    EXPECT_EQ(OvMibRegisterCommunity("public", &index), 0);
    EXPECT_EQ(index, 0);
    char name[7];
    EXPECT_EQ(OvMibGetCommunityName(0, 6, name), OVMIB_E_NAME);
    EXPECT_EQ(OvMibGetCommunityName(0, 7, name), 0);
    EXPECT_STREQ(name, "public");
}

// With [Snmp] Logging on, the trace has a line for each request sent, each answer and each stray
// answer, and never the community.
TEST(EngineTrace, LinesForRequestsAndAnswersButNeverTheCommunity) {
    testing_support::TempHome home;
    std::string module = home.path() + "/tracemod.mon";  // its folder holds the profile
    std::filesystem::copy_file(testing_support::binFolder() + "/testplugins/testmod.mon", module);
    ASSERT_TRUE(taskrt::setMainContextMode(taskrt::MainContextMode::kOwnThread));
    ASSERT_EQ(AuSrvcStartup(), 0);
    HMODULE instance = LoadLibraryA(module.c_str());
    ASSERT_TRUE(instance);
    ASSERT_TRUE(AuSrvcInitializeProfile(instance));
    ASSERT_TRUE(AuSrvcWriteProfileInt("Snmp", "Logging", 1));
    ASSERT_EQ(OvMibInitialize(), 0);
    WORD community = 0;
    ASSERT_EQ(OvMibRegisterCommunity("s3cret-word", &community), 0);
    ScriptedAgent agent;
    setAgentPort(static_cast<WORD>(agent.port()));
    Ovaddr address = loopbackAgent();
    DWORD handle = 0;
    ASSERT_EQ(OvMibOpen(0, 1, &address, &handle), 0);
    Collector collector;
    DWORD object = sysName;
    ASSERT_EQ(OvMibReadObjects(handle, community, 1, &object, onObjects,
                               reinterpret_cast<ULONG_PTR>(&collector)),
              0);
    DecodedMessage request;
    ASSERT_TRUE(agent.receive(request));
    EXPECT_EQ(request.community(), "s3cret-word");
    agent.answer(request, "x", 0, request.requestId + 1);
    agent.answer(request, "x");
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(OvMibShutdown(), 0);
    FreeLibrary(instance);
    EXPECT_EQ(AuSrvcShutdown(), 0);
    taskrt::setMainContextMode(taskrt::MainContextMode::kCallerThread);

    std::string log = testing_support::readFile(winplat::logFile());
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", request.requestId);
    EXPECT_NE(log.find(std::string("GET REQ     reqID = ") + id), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("GET RESP    reqID = ") + id), std::string::npos) << log;
    EXPECT_NE(log.find("UNEPECTED PACKET"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

}  // namespace

namespace {

TEST(EngineExports, EveryCallByNameAndOrdinal) {
    testing_support::TempHome home;
    HMODULE module = LoadLibraryA("snmpmgr");
    ASSERT_NE(module, nullptr);
    struct Export {
        const char* name;
        WORD ordinal;
        FARPROC address;
    } exports[] = {
        {"OvMibInitialize", 100, reinterpret_cast<FARPROC>(&OvMibInitialize)},
        {"OvMibOpenAlert", 103, reinterpret_cast<FARPROC>(&OvMibOpenAlert)},
        {"OvMibOpen", 105, reinterpret_cast<FARPROC>(&OvMibOpen)},
        {"AuSnmpMgrRespProc", 107, reinterpret_cast<FARPROC>(&AuSnmpMgrRespProc)},
        {"OvMibReadObjects", 110, reinterpret_cast<FARPROC>(&OvMibReadObjects)},
        {"OvMibGetCommunityName", 116, reinterpret_cast<FARPROC>(&OvMibGetCommunityName)},
        {"AuSnmpInitialize", 117, reinterpret_cast<FARPROC>(&OvMibInitialize)},
        {"AuSnmpConfig", 119, reinterpret_cast<FARPROC>(&OvMibConfig)},
        {"AuSnmpOpenAlert", 120, reinterpret_cast<FARPROC>(&AuSnmpOpenAlert)},
        {"AuSnmpCloseAlert", 121, reinterpret_cast<FARPROC>(&AuSnmpCloseAlert)},
        {"AuSnmpOpen", 122, reinterpret_cast<FARPROC>(&AuSnmpOpen)},
        {"AuSnmpClose", 123, reinterpret_cast<FARPROC>(&AuSnmpClose)},
        {"AuSnmpReadSingleObjs", 124, reinterpret_cast<FARPROC>(&AuSnmpReadSingleObjs)},
        {"AuSnmpWriteSingleObjs", 125, reinterpret_cast<FARPROC>(&AuSnmpWriteSingleObjs)},
        {"AuSnmpReadMultiObjs", 126, reinterpret_cast<FARPROC>(&AuSnmpReadMultiObjs)},
        {"AuSnmpRegisterCommunity", 127, reinterpret_cast<FARPROC>(&AuSnmpRegisterCommunity)},
        {"AuSnmpGetCommunityName", 128, reinterpret_cast<FARPROC>(&AuSnmpGetCommunityName)},
    };
    for (const Export& e : exports) {
        EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(e.ordinal)), e.address) << e.ordinal;
        EXPECT_EQ(GetProcAddress(module, e.name), e.address) << e.name;
    }
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(109)), nullptr);
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(129)), nullptr);
    FreeLibrary(module);
}

}  // namespace

namespace {

// A value block of the test's own: INTEGER-like values in host order, others as bytes.
struct Block {
    std::vector<BYTE> bytes;
    Block(WORD type, const void* data, WORD length) : bytes(sizeof(OvMibValue) + length) {
        auto* v = reinterpret_cast<OvMibValue*>(bytes.data());
        v->type = type;
        v->length = length;
        std::memcpy(ovMibValueBytes(v), data, length);
    }
    OvMibValue* value() { return reinterpret_cast<OvMibValue*>(bytes.data()); }
};

Block integer(DWORD n) {
    return Block(ber::kInteger, &n, 4);
}

TEST_F(AgainstSnmpd, TableObjectsAreReadByTheirIndexValues) {
    DWORD handle = open(snmpd->port());
    Block one = integer(1);
    OvMibTableItem item{};
    item.column = ifDescr;
    item.indexCount = 1;
    item.index[0] = one.value();
    ASSERT_EQ(OvMibReadTableObjects(handle, 0, 1, &item, onRows,
                                    reinterpret_cast<ULONG_PTR>(&collector)),
              0);
    ASSERT_TRUE(collector.waitFor(1));
    std::lock_guard guard(collector.lock);
    const Completion& c = collector.done[0];
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.objects, (std::vector<DWORD>{ifDescr}));
    EXPECT_EQ(c.values, (std::vector<std::string>{"lo"}));
    EXPECT_EQ(c.indexes, (std::vector<std::vector<DWORD>>{{1}}));
}

// The maker's LPR queue capability, indexed by a printer address and a queue number: the
// instance OID carries both, and index values of the wrong type or number are refused before
// anything is sent.
TEST_F(WithScriptedAgent, TableInstancesCarryEveryIndexAndWrongIndexesAreRefused) {
    constexpr DWORD kLprQueueCapability = 0x100004A5;
    const std::vector<uint32_t> kInstance{1, 3, 6, 1, 4, 1, 32473, 1, 3, 3, 51, 9, 1, 1, 6,
                                          192, 0, 2, 7, 3};
    ScriptedAgent agent;
    DWORD handle = open(agent.port());
    const BYTE address[] = {192, 0, 2, 7};
    Block ip(ber::kIpAddress, address, 4), three = integer(3), seven = integer(7);
    OvMibTableItem item{};
    item.column = kLprQueueCapability;
    item.indexCount = 2;
    item.index[0] = ip.value();
    item.index[1] = three.value();
    ASSERT_EQ(OvMibReadTableObjects(handle, 0, 1, &item, onRows,
                                    reinterpret_cast<ULONG_PTR>(&collector)),
              0);
    DecodedMessage request;
    ASSERT_TRUE(agent.receive(request));
    ASSERT_EQ(request.varbinds().size(), 1u);
    const DecodedVarbind& vb = request.varbinds()[0];
    EXPECT_EQ(std::vector<uint32_t>(vb.oid, vb.oid + vb.oidCount), kInstance);
    agent.answer(request, "x");
    ASSERT_TRUE(collector.waitFor(1));
    {
        std::lock_guard guard(collector.lock);
        EXPECT_EQ(collector.done[0].objects, (std::vector<DWORD>{kLprQueueCapability}));
        EXPECT_EQ(collector.done[0].indexes,
                  (std::vector<std::vector<DWORD>>{{0x070200C0, 3}}));  // the address's 4 bytes
    }

    OvMibTableItem wrongType = item;
    wrongType.index[0] = seven.value();  // an INTEGER where the address goes
    OvMibTableItem tooFew = item;
    tooFew.indexCount = 1;
    OvMibTableItem scalar = item;
    scalar.column = sysName;
    for (const OvMibTableItem* bad : {&wrongType, &tooFew, &scalar})
        EXPECT_EQ(OvMibReadTableObjects(handle, 0, 1, bad, onRows, 0), OVMIB_E_INVALID);
    EXPECT_FALSE(agent.receive(request, kAbsenceWaitMs));
}

}  // namespace

// ---- a transport that fails its opens ----

namespace {

// While set, every endpoint the engine opens reports a socket failure to its open-completion
// procedure instead of the open; the last endpoint opened is kept.
std::atomic<bool> failOpens{false};
std::atomic<DWORD> lastEndpoint{0};
std::atomic<NT_OPENPROC> engineOpened{nullptr};

void reportFailure(DWORD endpoint, ULONG_PTR unused, LONG, LPVOID user) {
    engineOpened.load()(endpoint, unused, NT_E_FAILURE, user);
}

}  // namespace

// Stands in for the transport's open in this program (the engine's calls come here first).
extern "C" __attribute__((visibility("default"))) LONG NtOpen(
    HWND window, const Auaddr* destination, DWORD flags, NT_RECEIVEPROC receive,
    NT_OPENPROC opened, NT_WRITABLEPROC writable, DWORD* endpoint, WORD* value, LPVOID user) {
    static auto transport = reinterpret_cast<decltype(&NtOpen)>(dlsym(RTLD_NEXT, "NtOpen"));
    if (failOpens) {
        engineOpened = opened;
        opened = reportFailure;
    }
    LONG result = transport(window, destination, flags, receive, opened, writable, endpoint,
                            value, user);
    if (endpoint) lastEndpoint = *endpoint;
    return result;
}

namespace {

void onOpenedAu(const Auaddr*, DWORD handle, LONG status, ULONG_PTR user) {
    Completion c;
    c.status = status;
    c.handle = handle;
    reinterpret_cast<Collector*>(user)->add(std::move(c));
}

// An endpoint the transport could not open fails the open with the transport's code, at once,
// and is no session afterwards: OvMibOpen returns the code, AuSnmpOpen's callback carries it.
TEST_F(EngineFixture, AnOpenTheTransportFailsIsReportedAndLeavesNoSession) {
    for (bool older : {false, true}) {
        SCOPED_TRACE(older ? "AuSnmpOpen" : "OvMibOpen");
        ScriptedAgent agent;
        setAgentPort(static_cast<WORD>(agent.port()));
        Collector opened;
        DWORD handle = 0;
        failOpens = true;
        if (older) {
            Auaddr address{};
            address.protocol = AUSRVC_PROTO_UDP;
            address.in.family = AUSRVC_AF_INET;
            address.in.addr[0] = 127;
            address.in.addr[3] = 1;
            EXPECT_EQ(AuSnmpOpen(0, 1, &address, &handle, onOpenedAu,
                                 reinterpret_cast<ULONG_PTR>(&opened)),
                      0);
            ASSERT_TRUE(opened.waitFor(1));
            std::lock_guard guard(opened.lock);
            EXPECT_EQ(opened.done[0].status, NT_E_FAILURE);
            EXPECT_EQ(opened.done[0].handle, handle);
        } else {
            Ovaddr address = loopbackAgent();
            EXPECT_EQ(OvMibOpen(0, 1, &address, &handle), NT_E_FAILURE);
            EXPECT_EQ(handle, 0u);
        }
        failOpens = false;
        EXPECT_EQ(read(lastEndpoint, {sysName}), OVMIB_E_NOT_OPEN);
        EXPECT_EQ(OvMibClose(lastEndpoint), OVMIB_E_NOT_OPEN);
    }
}

}  // namespace

// ---- a runtime that cannot start timers ----

namespace {

std::atomic<bool> failTimers{false};

}  // namespace

// Stands in for the runtime's one-shot timers in this program: refused while failTimers is set.
extern "C" __attribute__((visibility("default"))) LONG AuSrvcTimerStart(
    UINT_PTR* timerId, DWORD milliseconds, AUSRVC_TIMERPROC callback, ULONG_PTR userValue) {
    static auto runtime =
        reinterpret_cast<decltype(&AuSrvcTimerStart)>(dlsym(RTLD_NEXT, "AuSrvcTimerStart"));
    if (failTimers) return AUSRVC_FAILURE;
    return runtime(timerId, milliseconds, callback, userValue);
}

namespace {

// A message whose time-out cannot be timed still ends: it is retried and times out at once
// rather than holding its request for ever.
TEST_F(WithScriptedAgent, AMessageWithoutATimerStillTimesOut) {
    OvMibConfigRecord config{1000, 1};
    ASSERT_EQ(OvMibConfig(&config), 0);
    ScriptedAgent agent;
    DWORD handle = open(agent.port());
    failTimers = true;
    ASSERT_EQ(read(handle, {sysName}), 0);
    DecodedMessage request, retry;
    EXPECT_TRUE(agent.receive(request));
    EXPECT_TRUE(agent.receive(retry));
    bool completed = collector.waitFor(1);
    failTimers = false;
    ASSERT_TRUE(completed);
    std::lock_guard guard(collector.lock);
    EXPECT_EQ(collector.done[0].status, OVMIB_E_TIMEOUT);
}

}  // namespace
