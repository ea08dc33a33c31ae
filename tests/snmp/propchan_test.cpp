// The default property channel through prophub against snmpd, whose printer objects (Host
// Resources status columns and the maker's state) come from prop_agent.sh reading a file the
// test rewrites while snmpd runs.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine_helpers.h"
#include "loopback_capture.h"
#include "main_context_pump.h"
#include "needs.h"
#include "scripted_agent.h"
#include "snmp/prophub/channel.h"
#include "snmp/snmpmgr/snmpmgr.h"
#include "snmpd_peer.h"
#include "test_home.h"
#include "win/module.h"

using snmp_tests::pumpFor;
using snmp_tests::pumpUntil;

namespace {

using snmp_peers::loopbackAgent;

// Rounds over loopback end within one SNMP time-out and its retry.
constexpr int kRoundWaitMs = 15000;

// The first three are table columns without a row number, so the tests append ".1" or ".2" to name
// a cell. The maker's state is a scalar and already carries its ".0".
constexpr const char* kDeviceStatus = ".1.3.6.1.2.1.25.3.2.1.5";
constexpr const char* kPrinterStatus = ".1.3.6.1.2.1.25.3.5.1.1";
constexpr const char* kErrorState = ".1.3.6.1.2.1.25.3.5.1.2";
constexpr const char* kVendorState = ".1.3.6.1.4.1.32473.1.1.1.3.0";

// hrDeviceStatus running(2) and down(5), hrPrinterStatus idle(3), hrPrinterDetectedErrorState
// noPaper (0x40), the maker's state 7.
const std::map<std::string, std::string> kStartValues{
    {std::string(kDeviceStatus) + ".1", "integer 2"},
    {std::string(kDeviceStatus) + ".2", "integer 5"},
    {std::string(kPrinterStatus) + ".1", "integer 3"},
    {std::string(kErrorState) + ".1", "octet 40"},
    {kVendorState, "integer 7"},
};


// Collects what the callbacks report. rounds starts with one empty map and gets another at each
// round end, so onProperty can always write to the last one; after n finished rounds it holds n +
// 1 maps. Requests carry the address of this object, so it must outlive their callbacks.
struct Seen {
    std::vector<std::map<DWORD, LONG>> rounds{1};  // per round: property -> status
    std::vector<BOOL> succeeded;
    std::function<void()> atRoundEnd;
};

void onProperty(OVPH_HANDLE, DWORD property, LONG status, ULONG_PTR user) {
    reinterpret_cast<Seen*>(user)->rounds.back()[property] = status;
}

void onRound(OVPH_HANDLE, BOOL allSucceeded, ULONG_PTR user) {
    auto* seen = reinterpret_cast<Seen*>(user);
    // The round is recorded and the next map opened before the hook runs, so the hook sees the
    // number of finished rounds, including the one that has just ended.
    seen->succeeded.push_back(allSucceeded);
    seen->rounds.emplace_back();
    if (seen->atRoundEnd) seen->atRoundEnd();
}

// The values of the agent's objects.
void writeValues(const std::string& file, const std::map<std::string, std::string>& values) {
    std::string text;
    for (const auto& [oid, value] : values) text += oid + " " + value + "\n";
    // The new text goes to a second file that is then renamed over the old one. The agent script
    // may read at any moment and thus finds either the old values or the complete new ones, never
    // half a file.
    std::string fresh = file + ".new";
    testing_support::writeFile(fresh, text);
    ASSERT_EQ(rename(fresh.c_str(), file.c_str()), 0);
}

// snmpd with prop_agent.sh serving the printer objects under Host Resources and the maker's MIB.
class Agent : public ::testing::Test {
protected:
    // The values file has to exist before snmpd starts, since the pass_persist lines name the
    // script together with that file. A skip or a fatal failure leaves this function alone, which
    // is why the derived fixtures test for both after calling it.
    void SetUp() override {
        values = home.path() + "/values";
        writeValues(values, kStartValues);
        std::string agent = std::string("/bin/sh ") + PROP_AGENT_SCRIPT + " " + values;
        std::string config;
        for (const char* subtree :
             {".1.3.6.1.2.1.25.3", ".1.3.6.1.4.1.32473.1.1", ".1.3.6.1.4.1.32473.1.3"})
            config += std::string("pass_persist ") + subtree + " " + agent + "\n";
        snmpd = std::make_unique<snmp_peers::Snmpd>(home.path(), "public", config);
        if (!snmpd->running()) SKIP_OUTSIDE_CI("snmpd (package snmpd)");
        ASSERT_TRUE(taskrt::setMainContextMode(taskrt::MainContextMode::kCallerThread));
    }
    // The agent port is a setting of the process and not of a handle, so it is put back to 0 for
    // the tests that follow.
    void TearDown() override { snmpmgr::setAgentPort(0); }

    testing_support::TempHome home;
    std::string values;
    std::unique_ptr<snmp_peers::Snmpd> snmpd;
};

// prophub with propchan alone in its folder.
class PrinterAgent : public Agent {
protected:
    // The plugin folder holds one symbolic link, to propchan, and is set before OvPhInitialize, so
    // no other channel can answer a property. started is set once initialization has succeeded,
    // which tells TearDown whether a shutdown is due.
    void SetUp() override {
        Agent::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        folder = home.path() + "/channels";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        std::string channel = testing_support::binFolder() + "/propchan.cch";
        ASSERT_EQ(symlink(channel.c_str(), (folder + "/propchan.cch").c_str()), 0);
        prophub::setPluginFolder(folder.c_str());
        ASSERT_EQ(OvPhInitialize(), 0);
        started = true;
        handle = create(snmpd->port());
        ASSERT_NE(handle, nullptr);
    }
    // Undoes SetUp in reverse: handles first, then prophub, then the folder setting, and the base
    // fixture last. It also works after a SetUp that stopped early, because handles is then empty
    // or started still false.
    void TearDown() override {
        for (OVPH_HANDLE h : handles) EXPECT_EQ(OvPhDestroy(h), 0);
        if (started) {
            EXPECT_EQ(OvPhShutdown(), 0);
        }
        prophub::setPluginFolder(nullptr);
        Agent::TearDown();
    }
    // Sets the agent port before creating the handle, so the handle is made for the agent on that
    // port; the setting stays until the next call. Each handle is remembered so that TearDown can
    // destroy it. A failed create is reported and gives null, which callers check.
    OVPH_HANDLE create(int port) {
        snmpmgr::setAgentPort(static_cast<WORD>(port));
        Ovaddr printer = loopbackAgent();
        WORD channel = kOvPhDefaultChannel;
        OVPH_HANDLE h = nullptr;
        EXPECT_EQ(OvPhCreate(&printer, 0, 1, &channel, &h), 0);
        if (h) handles.push_back(h);
        return h;
    }
    // Passes the address of seen as the user value that onProperty and onRound cast back. Without
    // the argument on, the fixture's own handle is used. The result is 0 when answers are still to
    // come and 1 when held values answered inside the call.
    LONG request(DWORD mode, const std::vector<DWORD>& properties, DWORD interval, Seen& seen,
                 OVPH_REQUEST* out, OVPH_HANDLE on = nullptr) {
        return OvPhReqUpdateProperties(on ? on : handle, mode, static_cast<WORD>(properties.size()),
                                       properties.data(), interval, onProperty, onRound,
                                       reinterpret_cast<ULONG_PTR>(&seen), out);
    }
    // The stored value of a property: its count and bytes.
    LONG read(DWORD property, WORD& count, const void*& data) {
        OvPhRequestItem item{property, 0, 0};
        return OvPhReadProperty(handle, &item, &count, &data);
    }
    // Error state rows hold an octet and the other columns an integer, so the property decides
    // which row type the bytes are read as. -1 means that nothing is stored, a value none of the
    // test's rows has.
    LONG firstRow(DWORD property) {
        WORD count = 0;
        const void* data = nullptr;
        EXPECT_EQ(read(property, count, data), 0);
        if (!data || count == 0) return -1;
        if (property == OVPH_PROP_ERROR_STATE) return static_cast<const OvPhOctetRow*>(data)->value;
        return static_cast<const OvPhIntegerRow*>(data)->value;
    }
    LONG scalar(DWORD property) {
        WORD count = 0;
        const void* data = nullptr;
        EXPECT_EQ(read(property, count, data), 0);
        return data ? *static_cast<const LONG*>(data) : -1;
    }

    std::string folder;
    bool started = false;
    OVPH_HANDLE handle = nullptr;
    std::vector<OVPH_HANDLE> handles;
};

TEST_F(PrinterAgent, ReadsTheStatusPropertiesAndSaysWhatFailed) {
    WORD count = 0;
    const void* data = nullptr;
    // Two different refusals: a property that is served but was never read has no value yet, while
    // 999 is turned down by prophub with a code of its own. Asked directly, the channel answers
    // 999 with 0x80120005, as the ChannelAgent test shows.
    EXPECT_EQ(read(OVPH_PROP_PRINTER_STATUS, count, data), static_cast<LONG>(0x80120004u))
        << "no value yet";
    EXPECT_EQ(read(999, count, data), OVPH_E_INVALID);

    Seen seen;
    OVPH_REQUEST r = nullptr;
    ASSERT_EQ(request(OVPH_MODE_FORCE_READ,
                      {OVPH_PROP_DEVICE_STATUS, OVPH_PROP_PRINTER_STATUS, OVPH_PROP_ERROR_STATE,
                       OVPH_PROP_PRODUCT_TYPE, OVPH_PROP_QUEUE_NAME, OVPH_PROP_IPP_PATH},
                      0, seen, &r),
              0);
    ASSERT_TRUE(pumpUntil([&] { return seen.succeeded.size() == 1; }, kRoundWaitMs));
    // Two of the six properties fail, and that is enough for the round to count as failed. The
    // other four still report 1, read and changed, and their values are stored.
    EXPECT_FALSE(seen.succeeded[0]);
    std::map<DWORD, LONG> expected{
        {OVPH_PROP_DEVICE_STATUS, 1},
        {OVPH_PROP_PRINTER_STATUS, 1},
        {OVPH_PROP_ERROR_STATE, 1},
        {OVPH_PROP_PRODUCT_TYPE, 1},
        {OVPH_PROP_QUEUE_NAME, OVMIB_E_NO_SUCH_NAME},          // not served
        {OVPH_PROP_IPP_PATH, static_cast<LONG>(0x8012000Bu)},  // no rows
    };
    EXPECT_EQ(seen.rounds[0], expected);

    ASSERT_EQ(read(OVPH_PROP_DEVICE_STATUS, count, data), 0);
    // The two rows come from kStartValues: device 1 is running (2) and device 2 is down (5). They
    // are stored in row order.
    ASSERT_EQ(count, 2);
    const auto* device = static_cast<const OvPhIntegerRow*>(data);
    EXPECT_EQ(device[0].present, 1u);
    EXPECT_EQ(device[0].value, 2);
    EXPECT_EQ(device[1].value, 5);
    EXPECT_EQ(firstRow(OVPH_PROP_PRINTER_STATUS), 3);
    EXPECT_EQ(firstRow(OVPH_PROP_ERROR_STATE), 0x40);
    EXPECT_EQ(scalar(OVPH_PROP_PRODUCT_TYPE), 7);
    // A failed read stores nothing, so the queue name still answers as it did before the request.
    EXPECT_EQ(read(OVPH_PROP_QUEUE_NAME, count, data), static_cast<LONG>(0x80120004u));
}

// A periodic request: the first round reports every value changed, the second none; values the
// test changes between two rounds are reported changed in the next one, the others not.
TEST_F(PrinterAgent, ReportsAChangedValueOnTheNextRoundAndOnlyThat) {
    Seen seen;
    // Acts at the end of the second round alone. By then two rounds have seen the same values, and
    // the next one follows after the 300 ms interval, so the rewritten file is first seen by the
    // third.
    seen.atRoundEnd = [&] {
        if (seen.succeeded.size() != 2) return;
        auto changed = kStartValues;
        changed[std::string(kPrinterStatus) + ".1"] = "integer 4";  // printing
        changed[kVendorState] = "integer 9";
        writeValues(values, changed);
    };
    OVPH_REQUEST r = nullptr;
    std::vector<DWORD> properties{OVPH_PROP_DEVICE_STATUS, OVPH_PROP_PRINTER_STATUS,
                                  OVPH_PROP_ERROR_STATE, OVPH_PROP_PRODUCT_TYPE};
    ASSERT_EQ(request(OVPH_MODE_FORCE_READ | OVPH_MODE_PERIODIC, properties, 300, seen, &r), 0);
    ASSERT_TRUE(pumpUntil([&] { return seen.succeeded.size() == 3; }, 3 * kRoundWaitMs));
    ASSERT_EQ(OvPhStopUpdateProperties(handle, r), 0);
    // One map per round, with 1 for changed and 0 for read but unchanged. In the third just 258,
    // the printer status, and 1, the product type, are set, which are the two values the hook
    // rewrote.
    std::vector<std::map<DWORD, LONG>> expected{
        {{257, 1}, {258, 1}, {259, 1}, {1, 1}},
        {{257, 0}, {258, 0}, {259, 0}, {1, 0}},
        {{257, 0}, {258, 1}, {259, 0}, {1, 1}},
    };
    // onRound opens a new map after every round, so a fourth, empty one follows the three finished
    // rounds; it is cut off before the comparison.
    seen.rounds.resize(3);
    EXPECT_EQ(seen.rounds, expected);
    EXPECT_EQ(seen.succeeded, std::vector<BOOL>(3, TRUE));
    EXPECT_EQ(firstRow(OVPH_PROP_PRINTER_STATUS), 4);
    EXPECT_EQ(scalar(OVPH_PROP_PRODUCT_TYPE), 9);
}

// Mode 0 on held values answers inside the call and sends nothing: the capture of the agent's
// port holds only the read of the forced request after it (the two GetNext of one row's walk).
TEST_F(PrinterAgent, ModeZeroOnAHeldPropertySendsNoPacket) {
    if (!testing_support::LoopbackCapture::available()) SKIP_OUTSIDE_CI("needs root and tshark");
    Seen seen;
    OVPH_REQUEST r = nullptr;
    std::vector<DWORD> properties{OVPH_PROP_PRINTER_STATUS, OVPH_PROP_PRODUCT_TYPE};
    // Fills the store with both values. The capture starts after this round has ended, so its
    // packets are not counted.
    ASSERT_EQ(request(OVPH_MODE_FORCE_READ, properties, 0, seen, &r), 0);
    ASSERT_TRUE(pumpUntil([&] { return seen.succeeded.size() == 1; }, kRoundWaitMs));

    testing_support::LoopbackCapture capture(home.path() + "/lo.pcapng", "udp", snmpd->port(),
                                             "snmp");
    // The result 1 says that every property was answered from the store. The map of the second
    // round is checked before any pumping, which shows that the callbacks ran within the call.
    ASSERT_EQ(request(0, properties, 0, seen, &r), 1);
    EXPECT_EQ(seen.rounds[1].size(), 2u) << "answered inside the call";
    ASSERT_TRUE(pumpUntil([&] { return seen.succeeded.size() == 2; }, kRoundWaitMs));
    // Gives a packet sent by mistake time to show up in the capture. The forced read after it
    // proves that the capture was recording at all.
    pumpFor(300);
    ASSERT_EQ(request(OVPH_MODE_FORCE_READ, {OVPH_PROP_PRINTER_STATUS}, 0, seen, &r), 0);
    ASSERT_TRUE(pumpUntil([&] { return seen.succeeded.size() == 3; }, kRoundWaitMs));
    capture.stop();

    testing_support::RunResult packets = capture.read(
        "snmp", {"-T", "fields", "-e", "udp.dstport", "-e", "snmp.data", "-e", "snmp.request_id"});
    ASSERT_EQ(packets.exitCode, 0) << packets.err;
    std::istringstream lines(packets.out);
    // Request ids are kept in sets, so a repeated datagram with the same id counts once. One row
    // takes two GetNext: the first returns the row, the second steps past the end of the column. A
    // Get here would mean that the held product type was asked for again.
    std::set<std::string> getNext, get;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        int port = 0;
        std::string pdu, id;
        fields >> port >> pdu >> id;
        // Leaves out the agent's answers, whose destination is the manager's port.
        if (port != snmpd->port()) continue;
        (pdu == "1" ? getNext : get).insert(id);
    }
    EXPECT_EQ(getNext.size(), 2u) << packets.out;
    EXPECT_TRUE(get.empty()) << packets.out;
}

// "prophub.ini" sets the engine's time-out and retries at every create: with retry=0 a silent
// printer gets one request and no repeat, and the property fails with the time-out.
TEST_F(PrinterAgent, TakesTimeOutAndRetriesFromItsSettings) {
    // Must be written before create, which is when the settings are read. The 3000 ms time-out
    // also stays well below the 15000 ms the test is ready to wait.
    testing_support::writeFile(folder + "/prophub.ini", "[ovph]\ntime=3000\nretry=0\n");
    // A bound socket that nobody answers from: the kernel picks a free port, getsockname tells
    // which, and the request waits in the receive buffer to be counted, where a closed port could
    // have been reported as unreachable.
    int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&a), &length), 0);
    OVPH_HANDLE quiet = create(ntohs(a.sin_port));
    ASSERT_NE(quiet, nullptr);

    Seen seen;
    OVPH_REQUEST r = nullptr;
    ASSERT_EQ(request(OVPH_MODE_FORCE_READ, {OVPH_PROP_PRODUCT_TYPE}, 0, seen, &r, quiet), 0);
    ASSERT_TRUE(pumpUntil([&] { return seen.succeeded.size() == 1; }, kRoundWaitMs));
    EXPECT_EQ(seen.rounds[0][OVPH_PROP_PRODUCT_TYPE], OVMIB_E_TIMEOUT);
    // Reads without waiting until the buffer is empty. With retry=0 there is one datagram; a
    // repeat would make it two.
    int datagrams = 0;
    char buffer[1500];
    while (recv(silent, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++datagrams;
    EXPECT_EQ(datagrams, 1);
    close(silent);
}

// A request stopped while its column is being walked: the walk's rows are dropped, and the
// column of the same group that another request still waits for gets a walk of its own.
TEST_F(PrinterAgent, StoppingDuringAWalkKeepsEachColumnsRows) {
    Seen both, only;
    OVPH_REQUEST r1 = nullptr, r2 = nullptr;
    // Nothing is pumped between the two requests and the stop, so no answer has been handled when
    // r1 is withdrawn. r2 asks for a column that r1 had already requested, and must not lose it
    // when r1 goes.
    ASSERT_EQ(request(OVPH_MODE_FORCE_READ, {OVPH_PROP_DEVICE_STATUS, OVPH_PROP_PRINTER_STATUS}, 0,
                      both, &r1),
              0);
    ASSERT_EQ(request(OVPH_MODE_FORCE_READ, {OVPH_PROP_PRINTER_STATUS}, 0, only, &r2), 0);
    ASSERT_EQ(OvPhStopUpdateProperties(handle, r1), 0);
    ASSERT_TRUE(pumpUntil([&] { return only.succeeded.size() == 1; }, kRoundWaitMs));
    EXPECT_EQ(only.rounds[0], (std::map<DWORD, LONG>{{OVPH_PROP_PRINTER_STATUS, 1}}));
    WORD count = 0;
    const void* data = nullptr;
    ASSERT_EQ(read(OVPH_PROP_PRINTER_STATUS, count, data), 0);
    // The device column has two rows and the printer column one. A count of 2 would mean that rows
    // of the stopped walk had ended up under the wrong property.
    EXPECT_EQ(count, 1) << "hrPrinterStatus has one row";
    EXPECT_EQ(firstRow(OVPH_PROP_PRINTER_STATUS), 3);
    EXPECT_EQ(read(OVPH_PROP_DEVICE_STATUS, count, data), static_cast<LONG>(0x80120004u))
        << "its walk was stopped";
    // A stopped request gets no round end, not even a failed one.
    EXPECT_TRUE(both.succeeded.empty());
}

// The two scalars each have their own answer: when one of them is refused as a whole (here an
// answer naming an object not asked for, after the agent's genErr on the pair), the other still
// takes its good answer.
TEST_F(PrinterAgent, OneScalarsRefusedAnswerLeavesTheOther) {
    const std::vector<uint32_t> queueName{1, 3, 6, 1, 4, 1, 32473, 1, 3, 3, 1, 9, 3, 0};
    snmp_peers::ScriptedAgent agent;
    OVPH_HANDLE h = create(agent.port());
    ASSERT_NE(h, nullptr);
    Seen seen;
    OVPH_REQUEST r = nullptr;
    ASSERT_EQ(request(OVPH_MODE_FORCE_READ, {OVPH_PROP_PRODUCT_TYPE, OVPH_PROP_QUEUE_NAME}, 0, seen,
                      &r, h),
              0);
    // Requests of one object each (messages hold the decoded names: they stay where they are).
    snmpmgr::DecodedMessage messages[3];
    snmpmgr::DecodedMessage* productType = nullptr;
    snmpmgr::DecodedMessage* queue = nullptr;
    // Up to three messages are expected: possibly one asking for both scalars, then one for each.
    // The break comes before receive, so the loop does not wait for a third message when both
    // single requests are already there.
    for (snmpmgr::DecodedMessage& m : messages) {
        if (productType && queue) break;
        ASSERT_TRUE(agent.receive(m));
        // Error status 5 is genErr. Answering the pair with it makes the channel ask for each
        // object by itself, which is the state this test needs.
        if (m.varbinds().size() > 1) {
            agent.answer(m, "x", 5);
            continue;
        }
        ASSERT_EQ(m.varbinds().size(), 1u);
        const snmpmgr::DecodedVarbind& vb = m.varbinds()[0];
        // Both ends of both names are given, so a name of another length compares unequal instead
        // of being read past its end.
        bool isQueueName =
            std::equal(queueName.begin(), queueName.end(), vb.oid, vb.oid + vb.oidCount);
        (isQueueName ? queue : productType) = &m;
    }
    ASSERT_TRUE(productType && queue);
    const std::vector<uint32_t> notAsked{1, 3, 6, 1, 2, 1, 1, 5, 0};
    // The refused answer goes out first, so the good one has to be accepted after its neighbour
    // has already failed.
    agent.answer(*productType, "bad", 0, 0, &notAsked);
    agent.answer(*queue, "queue");
    ASSERT_TRUE(pumpUntil([&] { return seen.succeeded.size() == 1; }, kRoundWaitMs));
    EXPECT_FALSE(seen.succeeded[0]);
    // Any negative status will do: the test fixes that the read fails, not with which code.
    EXPECT_LT(seen.rounds[0][OVPH_PROP_PRODUCT_TYPE], 0);
    EXPECT_EQ(seen.rounds[0][OVPH_PROP_QUEUE_NAME], 1) << "its own answer came and was good";
}

// What the channel refuses reaches prophub's caller as the channel's code.
TEST_F(PrinterAgent, PassesTheChannelsRefusalsOn) {
    // Community 2 is accepted and 3 refused. The refusal is the same code that the channel gives
    // when ChannelAgent calls it directly, so prophub hands it on unchanged.
    EXPECT_EQ(OvPhSetCommunity(handle, 2), 0);
    EXPECT_EQ(OvPhSetCommunity(handle, 3), static_cast<LONG>(0x80120003u));
    OVPH_REQUEST r = nullptr;
    EXPECT_EQ(OvPhReqUpdatePriorCHProperties(handle, nullptr, 0, &r),
              static_cast<LONG>(0x80120001u));
}

// The text properties: the queue name cut to 63 characters, the queue column's rows in the
// order they came, the IPP paths in the entry of their row number cut to 255 characters; a
// path row numbered above 3 fails the read and leaves the stored paths as they were.
TEST_F(PrinterAgent, StoresTextPropertiesInTheirEntries) {
    // The last number of each name is the row. Row 2 is set to "raw" and row 1 to "lp1"; the walk
    // returns them in the order of their names, so "lp1" becomes the first entry.
    const std::string queues = ".1.3.6.1.4.1.32473.1.3.3.51.9.1.1.2.127.0.0.1.";
    const std::string paths = ".1.3.6.1.4.1.32473.1.3.3.1.15.1.2.1.2.1.3.";
    auto text = kStartValues;
    // An entry for 64 bytes keeps 63 characters and the closing zero, so 70 characters are cut to
    // 63. The path below has 300 characters and is cut to 255: the slash and 254 of the letters.
    text[".1.3.6.1.4.1.32473.1.3.3.1.9.3.0"] = "string " + std::string(70, 'q');
    text[queues + "2"] = "string raw";
    text[queues + "1"] = "string lp1";
    text[paths + "1"] = "string ipp/print";
    text[paths + "3"] = "string /" + std::string(299, 'f');
    writeValues(values, text);
    std::vector<DWORD> properties{OVPH_PROP_QUEUE_NAME, OVPH_PROP_QUEUE_LIST, OVPH_PROP_IPP_PATH};
    Seen seen;
    OVPH_REQUEST r = nullptr;
    ASSERT_EQ(request(OVPH_MODE_FORCE_READ, properties, 0, seen, &r), 0);
    ASSERT_TRUE(pumpUntil([&] { return seen.succeeded.size() == 1; }, kRoundWaitMs));
    EXPECT_EQ(seen.rounds[0], (std::map<DWORD, LONG>{{2, 1}, {3, 1}, {513, 1}}));

    WORD count = 0;
    const void* data = nullptr;
    ASSERT_EQ(read(OVPH_PROP_QUEUE_NAME, count, data), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(data)), std::string(63, 'q'));
    ASSERT_EQ(read(OVPH_PROP_QUEUE_LIST, count, data), 0);
    ASSERT_EQ(count, 2);
    const auto* queue = static_cast<const OvPhTextEntry64*>(data);
    EXPECT_EQ(queue[0].flags, 1);
    EXPECT_STREQ(queue[0].text, "lp1");
    EXPECT_STREQ(queue[1].text, "raw");
    // The entry after the last row can be read as well and is marked empty by flags 0.
    EXPECT_EQ(queue[2].flags, 0);
    ASSERT_EQ(read(OVPH_PROP_IPP_PATH, count, data), 0);
    // The count reaches up to the highest row and includes the gap: rows 1 and 3 give 3, with
    // entry 1 marked empty. Readers must therefore look at flags and not at the count alone.
    ASSERT_EQ(count, 3);
    const auto* path = static_cast<const OvPhTextEntry256*>(data);
    EXPECT_EQ(path[0].flags, 1);
    EXPECT_STREQ(path[0].text, "ipp/print");
    EXPECT_EQ(path[1].flags, 0);
    EXPECT_EQ(path[2].flags, 1);
    EXPECT_EQ(std::string(path[2].text), "/" + std::string(254, 'f'));

    // Row 4 has no entry to go to, so the whole column is refused with 0x80120000. The three
    // entries stored before are still there afterwards.
    text[paths + "4"] = "string ipp/scan";
    writeValues(values, text);
    ASSERT_EQ(request(OVPH_MODE_FORCE_READ, {OVPH_PROP_IPP_PATH}, 0, seen, &r), 0);
    ASSERT_TRUE(pumpUntil([&] { return seen.succeeded.size() == 2; }, kRoundWaitMs));
    EXPECT_EQ(seen.rounds[1][OVPH_PROP_IPP_PATH], static_cast<LONG>(0x80120000u));
    ASSERT_EQ(read(OVPH_PROP_IPP_PATH, count, data), 0);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(static_cast<const OvPhTextEntry256*>(data)[0].text, "ipp/print");
}

// The queue column holds a value only while one of its entries holds a row; its first value is
// reported changed even when none does (a row numbered 0, without text), the same value again
// not.
TEST_F(PrinterAgent, ReportsTheFirstQueueListChangedEvenWithoutEntries) {
    auto text = kStartValues;
    // Row number 0 belongs to no entry and the text after "string " is empty, so the read succeeds
    // without filling an entry.
    text[".1.3.6.1.4.1.32473.1.3.3.51.9.1.1.2.127.0.0.1.0"] = "string ";
    writeValues(values, text);
    Seen seen;
    OVPH_REQUEST r = nullptr;
    for (size_t round = 1; round <= 2; ++round) {
        ASSERT_EQ(request(OVPH_MODE_FORCE_READ, {OVPH_PROP_QUEUE_LIST}, 0, seen, &r), 0);
        ASSERT_TRUE(pumpUntil([&] { return seen.succeeded.size() == round; }, kRoundWaitMs));
    }
    EXPECT_EQ(seen.rounds[0][OVPH_PROP_QUEUE_LIST], 1) << "the first value";
    EXPECT_EQ(seen.rounds[1][OVPH_PROP_QUEUE_LIST], 0);
    WORD count = 0;
    const void* data = nullptr;
    // Both rounds succeeded, yet reading still says that there is no value, because no entry holds
    // a row.
    EXPECT_EQ(read(OVPH_PROP_QUEUE_LIST, count, data), static_cast<LONG>(0x80120004u));
}

// The channel on its own, as prophub calls it: the refusals of its entries, a property already
// being read, items another channel claimed, and the store.
struct Update {
    DWORD property;
    LONG status;
    BOOL changed;
};
// Updates in the order they came. Global because the callback ignores its user value; SetUp clears
// it once the channel has been created.
std::vector<Update> channelUpdates;
void onChannelUpdate(OVPH_HANDLE, void*, DWORD property, LONG status, BOOL changed, ULONG_PTR) {
    channelUpdates.push_back({property, status, changed});
}

// Does prophub's part by hand: opens the MIB session, loads the channel library, looks up its
// entries, then calls initialize and create. The agent port is set before OvMibOpen, and the
// session must exist before create, which receives it.
class ChannelAgent : public Agent {
protected:
    void SetUp() override {
        Agent::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(OvMibInitialize(), 0);
        snmpmgr::setAgentPort(static_cast<WORD>(snmpd->port()));
        Ovaddr printer = loopbackAgent();
        ASSERT_EQ(OvMibOpen(0, 3, &printer, &snmp), 0);
        module = LoadLibraryA((testing_support::binFolder() + "/propchan.cch").c_str());
        ASSERT_NE(module, nullptr);
        initialize = entry<OVCH_INITIALIZE>("OvChInitialize");
        create = entry<OVCH_CREATE>("OvChCreate");
        destroy = entry<OVCH_DESTROY>("OvChDestroy");
        setCommunity = entry<OVCH_SET_COMMUNITY>("OvChSetCommunity");
        update = entry<OVCH_REQ_UPDATE_PROPERTIES>("OvChReqUpdateProperties");
        updateAll = entry<OVCH_REQ_UPDATE_ALL_PROPERTIES>("OvChReqUpdateAllProperties");
        stop = entry<OVCH_STOP_UPDATE_PROPERTIES>("OvChStopUpdateProperties");
        readProperty = entry<OVCH_READ_PROPERTY>("OvChReadProperty");
        shutdown = entry<OVCH_SHUTDOWN>("OvChShutdown");
        WORD id = 0;
        BOOL priority = FALSE;
        ASSERT_EQ(initialize(onChannelUpdate, nullptr, nullptr, &id, &priority), 0);
        EXPECT_EQ(id, 256);
        EXPECT_TRUE(priority);
        ASSERT_EQ(create(reinterpret_cast<OVPH_HANDLE>(this), snmp, 0, &context), 0);
        channelUpdates.clear();
    }
    // Takes things down in the order of their dependence: the context, the channel, its library,
    // and last the session the context was created on. Each step has its own check because SetUp
    // may have stopped at any point.
    void TearDown() override {
        if (context) {
            EXPECT_EQ(destroy(context), 0);
        }
        if (shutdown) {
            EXPECT_EQ(shutdown(), 0);
        }
        if (module) FreeLibrary(module);
        if (snmp) {
            EXPECT_EQ(OvMibClose(snmp), 0);
            EXPECT_EQ(OvMibShutdown(), 0);
        }
        Agent::TearDown();
    }
    template <typename F>
    F entry(const char* name) {
        auto f = reinterpret_cast<F>(GetProcAddress(module, name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

    DWORD snmp = 0;
    HMODULE module = nullptr;
    void* context = nullptr;
    OVCH_INITIALIZE initialize = nullptr;
    OVCH_CREATE create = nullptr;
    OVCH_DESTROY destroy = nullptr;
    OVCH_SET_COMMUNITY setCommunity = nullptr;
    OVCH_REQ_UPDATE_PROPERTIES update = nullptr;
    OVCH_REQ_UPDATE_ALL_PROPERTIES updateAll = nullptr;
    OVCH_STOP_UPDATE_PROPERTIES stop = nullptr;
    OVCH_READ_PROPERTY readProperty = nullptr;
    OVCH_SHUTDOWN shutdown = nullptr;
};

TEST_F(ChannelAgent, RefusesWhatItCannotDoAndAnswersHeldValues) {
    WORD count = 0;
    const void* data = nullptr;
    OvPhRequestItem unknown{999, 0, 0}, status{258, 0, 0};
    struct Case {
        const char* what;
        LONG result;
        LONG expected;
    } cases[] = {
        {"community 3", setCommunity(context, 3), static_cast<LONG>(0x80120003u)},
        {"community 2", setCommunity(context, 2), 0},
        {"no items", update(context, 1, 0, &status, 0), static_cast<LONG>(0x80120003u)},
        {"all properties", updateAll(context, 0), static_cast<LONG>(0x80120001u)},
        {"a property it does not serve", readProperty(context, &unknown, &count, &data),
         static_cast<LONG>(0x80120005u)},
        {"no value yet", readProperty(context, &status, &count, &data),
         static_cast<LONG>(0x80120004u)},
    };
    // The calls were already made while the array was being filled, in the order written, so
    // community 2 is in force when the loop starts; the loop merely compares results.
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    EXPECT_EQ(unknown.claimed, 0);
    // Returns from community 2, which the table left set, to 0 before the reads that snmpd has to
    // answer.
    ASSERT_EQ(setCommunity(context, 0), 0);

    // The second number is the claimed mark. The channel takes 258 and sets its mark, skips 257
    // because it is already marked, and leaves 999 unmarked because it does not serve it.
    OvPhRequestItem items[] = {{258, 0, 0}, {257, 1, 0}, {999, 0, 0}};
    ASSERT_EQ(update(context, 1, 3, items, 0), 0);
    EXPECT_EQ(items[0].claimed, 1);
    EXPECT_EQ(items[2].claimed, 0) << "not its property";
    OvPhRequestItem again{258, 0, 0};
    // The channel allows one read of a property at a time. Through prophub two requests may wait
    // for the same property, as the test that stops a walk shows.
    EXPECT_EQ(update(context, 1, 1, &again, 0), static_cast<LONG>(0x80120003u)) << "being read";
    ASSERT_TRUE(pumpUntil([] { return !channelUpdates.empty(); }, kRoundWaitMs));
    // The wait above ends with the first update. Pumping for another 200 ms lets an unwanted
    // update for 257 arrive before the count is checked.
    pumpFor(200);
    ASSERT_EQ(channelUpdates.size(), 1u) << "257 was claimed by another channel";
    EXPECT_EQ(channelUpdates[0].property, 258u);
    EXPECT_EQ(channelUpdates[0].status, 0);
    EXPECT_TRUE(channelUpdates[0].changed);

    OvPhRequestItem held{258, 0, 0};
    EXPECT_EQ(update(context, 0, 1, &held, 0), 1);
    ASSERT_EQ(channelUpdates.size(), 2u) << "answered inside the call";
    // At this level status 1 marks an answer from the store, and whether the value changed comes
    // as a separate argument. A fresh read gave status 0 with changed set, unlike prophub's
    // callers, who get 1 for a changed value.
    EXPECT_EQ(channelUpdates[1].status, 1);
    EXPECT_FALSE(channelUpdates[1].changed);
    OvPhRequestItem value{258, 0, 0};
    ASSERT_EQ(readProperty(context, &value, &count, &data), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(static_cast<const OvPhIntegerRow*>(data)->value, 3);

    // Nothing is being read any more, yet stop still succeeds. It marks the item it serves and
    // leaves 999 for another channel.
    OvPhRequestItem released[] = {{258, 0, 0}, {999, 0, 0}};
    EXPECT_EQ(stop(context, 2, released), 0);
    EXPECT_EQ(released[0].claimed, 1);
    EXPECT_EQ(released[1].claimed, 0);
}

}  // namespace
