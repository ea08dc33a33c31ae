// The property handler with the tests' fake channel: argument checks, channel contexts, calls
// made from inside a property callback, values from the channel's store, and periodic rounds
// that a slow channel overruns.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "engine_helpers.h"
#include "fake_channel.h"
#include "main_context_pump.h"
#include "snmp/prophub/channel.h"
#include "snmp/prophub/prophub.h"
#include "test_home.h"
#include "win/module.h"

using snmp_tests::pumpFor;
using snmp_tests::pumpUntil;

namespace {

using snmp_peers::loopbackAgent;
// While set, the one-shot timers that would end prophub's rounds cannot start.
bool failRoundEndTimers = false;
}  // namespace

// The runtime's one-shot timers, as prophub and the fake channel see them from this program:
// the runtime's own, but for the round ends a test refuses.
extern "C" LONG AuSrvcTimerStart(UINT_PTR* timerId, DWORD milliseconds, AUSRVC_TIMERPROC callback,
                                 ULONG_PTR userValue) {
    using Start = LONG (*)(UINT_PTR*, DWORD, AUSRVC_TIMERPROC, ULONG_PTR);
    static auto runtime = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "AuSrvcTimerStart"));
    if (failRoundEndTimers && callback == OvCmTimerCallbackForUpdateCompleteCallback)
        return AUSRVC_FAILURE;
    return runtime(timerId, milliseconds, callback, userValue);
}

namespace {

constexpr int kRoundWaitMs = 10000;


struct Seen {
    std::vector<std::pair<DWORD, LONG>> properties;  // (property, status)
    std::vector<BOOL> rounds;                        // allSucceeded per completed round
};

void onProperty(OVPH_HANDLE, DWORD property, LONG status, ULONG_PTR user) {
    reinterpret_cast<Seen*>(user)->properties.emplace_back(property, status);
}

void onRound(OVPH_HANDLE, BOOL allSucceeded, ULONG_PTR user) {
    reinterpret_cast<Seen*>(user)->rounds.push_back(allSucceeded);
}

// prophub with the fake channel alone in its folder, its main context on the test's thread.
class FakeChannelHub : public ::testing::Test {
protected:
    void SetUp() override {
        folder = home.path() + "/channels";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        std::string plugin = testing_support::binFolder() + "/testplugins/fakechan.cch";
        ASSERT_EQ(symlink(plugin.c_str(), (folder + "/fakechan.cch").c_str()), 0);
        prophub::setPluginFolder(folder.c_str());
        ASSERT_TRUE(taskrt::setMainContextMode(taskrt::MainContextMode::kCallerThread));
        ASSERT_EQ(OvPhInitialize(), 0);
        started = true;
        module = LoadLibraryA((folder + "/fakechan.cch").c_str());
        ASSERT_NE(module, nullptr);
        setDelay = reinterpret_cast<FAKE_SET_DELAY>(GetProcAddress(module, "FakeChannelSetDelay"));
        setValue = reinterpret_cast<FAKE_SET_VALUE>(GetProcAddress(module, "FakeChannelSetValue"));
        getStats = reinterpret_cast<FAKE_GET_STATS>(GetProcAddress(module, "FakeChannelGetStats"));
        ASSERT_TRUE(setDelay && setValue && getStats);
        setDelay(20);
        handle = create({kOvPhDefaultChannel});
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override {
        if (handle) {
            EXPECT_EQ(OvPhDestroy(handle), 0);
        }
        if (started) {
            EXPECT_EQ(OvPhShutdown(), 0);
        }
        if (module) FreeLibrary(module);
        prophub::setPluginFolder(nullptr);
        taskrt::setMainContextMode(taskrt::MainContextMode::kCallerThread);
    }
    OVPH_HANDLE create(const std::vector<WORD>& channels, LONG* result = nullptr) {
        Ovaddr printer = loopbackAgent();
        OVPH_HANDLE h = nullptr;
        LONG r = OvPhCreate(&printer, 0, static_cast<WORD>(channels.size()), channels.data(), &h);
        if (result) *result = r;
        return r == 0 ? h : nullptr;
    }
    FakeChannelStats stats() {
        FakeChannelStats s{};
        getStats(&s);
        return s;
    }
    LONG request(DWORD mode, const std::vector<DWORD>& properties, DWORD interval,
                 OVPH_REQUEST* out, Seen* seen) {
        return OvPhReqUpdateProperties(handle, mode, static_cast<WORD>(properties.size()),
                                       properties.data(), interval, onProperty, onRound,
                                       reinterpret_cast<ULONG_PTR>(seen), out);
    }

    testing_support::TempHome home;
    std::string folder;
    bool started = false;
    HMODULE module = nullptr;
    FAKE_SET_DELAY setDelay = nullptr;
    FAKE_SET_VALUE setValue = nullptr;
    FAKE_GET_STATS getStats = nullptr;
    OVPH_HANDLE handle = nullptr;
};

TEST_F(FakeChannelHub, RefusesRequestsItCannotServe) {
    std::vector<DWORD> many(129);
    std::iota(many.begin(), many.end(), 1);
    std::vector<DWORD> full(many.begin(), many.begin() + 128);
    struct Case {
        const char* what;
        DWORD mode;
        std::vector<DWORD> properties;
        DWORD interval;
        LONG expected;
    } cases[] = {
        {"no property", 1, {}, 0, OVPH_E_INVALID},
        {"129 properties", 1, many, 0, OVPH_E_INVALID},
        {"a property no channel serves", 1, {5, 999}, 0, OVPH_E_INVALID},
        {"mode 4", 4, {5}, 0, OVPH_E_INVALID},
        {"periodic without interval", 3, {5}, 0, OVPH_E_INVALID},
        {"128 properties", 1, full, 0, 0},
    };
    for (const Case& c : cases) {
        Seen seen;
        OVPH_REQUEST r = nullptr;
        EXPECT_EQ(request(c.mode, c.properties, c.interval, &r, &seen), c.expected) << c.what;
        if (c.expected == 0) {
            EXPECT_TRUE(pumpUntil([&] { return seen.rounds.size() == 1; }, kRoundWaitMs));
            EXPECT_EQ(seen.properties.size(), c.properties.size());
        }
    }
    // A refused request leaves nothing behind: all 8 requests can still be made, not a 9th. The
    // first starts the read, the others wait for it.
    Seen seen;
    std::vector<OVPH_REQUEST> requests(8);
    for (OVPH_REQUEST& r : requests) EXPECT_EQ(request(3, {150}, 60000, &r, &seen), 0);
    OVPH_REQUEST ninth = nullptr;
    EXPECT_EQ(request(3, {150}, 60000, &ninth, &seen), OVPH_E_TOO_MANY_REQUESTS);
    EXPECT_EQ(stats().reads, 3u) << "property 5 of the refused pair, the 128, and property 150";
    ASSERT_TRUE(pumpUntil([&] { return seen.rounds.size() == 8; }, kRoundWaitMs));
    EXPECT_EQ(seen.properties.size(), 8u) << "one read delivered to every request";
    for (OVPH_REQUEST r : requests) EXPECT_EQ(OvPhStopUpdateProperties(handle, r), 0);
    EXPECT_EQ(OvPhStopUpdateProperties(handle, requests[0]), OVPH_E_INVALID) << "stopped twice";
    EXPECT_EQ(OvPhStopUpdateProperties(reinterpret_cast<OVPH_HANDLE>(&seen), requests[0]),
              OVPH_E_INVALID);
}

TEST_F(FakeChannelHub, CreatesOneContextPerChannelAndRefusesWhatItCannotOpen) {
    EXPECT_EQ(stats().liveContexts, 1u);
    struct Case {
        const char* what;
        std::vector<WORD> channels;
        WORD family;
        LONG expected;
    } cases[] = {
        {"256 twice", {256, 256}, AUSRVC_AF_INET, 0},
        {"no channel named: the default one", {}, AUSRVC_AF_INET, 0},
        {"a channel that is not loaded", {256, 300}, AUSRVC_AF_INET, OVPH_E_FAIL},
        {"a local port", {256}, AUSRVC_AF_LOCALPORT, OVPH_E_FAIL},
    };
    for (const Case& c : cases) {
        Ovaddr printer = loopbackAgent(c.family);
        OVPH_HANDLE h = nullptr;
        EXPECT_EQ(
            OvPhCreate(&printer, 0, static_cast<WORD>(c.channels.size()), c.channels.data(), &h),
            c.expected)
            << c.what;
        EXPECT_EQ(stats().liveContexts, c.expected == 0 ? 2u : 1u) << c.what;
        if (c.expected == 0) {
            EXPECT_EQ(OvPhDestroy(h), 0);
        }
    }
    EXPECT_EQ(stats().liveContexts, 1u);
}

// Inside a property callback the handle can be read but neither asked for more, stopped nor
// destroyed.
struct InsideCallback {
    OVPH_REQUEST periodic = nullptr;
    LONG request = 0, stop = 0, destroy = 0, read = 0;
    LONG value = 0;
    bool called = false;
};

void callFromInside(OVPH_HANDLE object, DWORD property, LONG, ULONG_PTR user) {
    auto* inside = reinterpret_cast<InsideCallback*>(user);
    if (inside->called) return;
    inside->called = true;
    OVPH_REQUEST r = nullptr;
    inside->request = OvPhReqUpdateProperties(object, 1, 1, &property, 0, nullptr, nullptr, 0, &r);
    inside->stop = OvPhStopUpdateProperties(object, inside->periodic);
    inside->destroy = OvPhDestroy(object);
    OvPhRequestItem item{property, 0, 0};
    WORD count = 0;
    const void* data = nullptr;
    inside->read = OvPhReadProperty(object, &item, &count, &data);
    if (inside->read == 0) inside->value = *static_cast<const LONG*>(data);
}

TEST_F(FakeChannelHub, RefusesCallsFromInsideItsPropertyCallback) {
    setValue(9, 4711);
    InsideCallback inside;
    DWORD property = 9;
    ASSERT_EQ(OvPhReqUpdateProperties(handle, 3, 1, &property, 60000, callFromInside, nullptr,
                                      reinterpret_cast<ULONG_PTR>(&inside), &inside.periodic),
              0);
    ASSERT_TRUE(pumpUntil([&] { return inside.called; }, kRoundWaitMs));
    EXPECT_EQ(inside.request, OVPH_E_FAIL);
    EXPECT_EQ(inside.stop, OVPH_E_FAIL);
    EXPECT_EQ(inside.destroy, OVPH_E_FAIL);
    EXPECT_EQ(inside.read, 0);
    EXPECT_EQ(inside.value, 4711);
    // Out of the callback the same calls work.
    EXPECT_EQ(OvPhStopUpdateProperties(handle, inside.periodic), 0);
}

// A held value answers mode 0 at once, inside the call, without a read; mode 1 reads again.
// Each delivery says whether the value changed.
TEST_F(FakeChannelHub, AnswersHeldValuesAtOnceAndSaysWhatChanged) {
    setValue(5, 1);
    OvPhRequestItem item{5, 0, 0};
    WORD count = 0;
    const void* data = nullptr;
    EXPECT_EQ(OvPhReadProperty(handle, &item, &count, &data), -2) << "the channel's: no value";
    OvPhRequestItem unknown{999, 0, 0};
    EXPECT_EQ(OvPhReadProperty(handle, &unknown, &count, &data), OVPH_E_INVALID);

    Seen seen;
    OVPH_REQUEST r = nullptr;
    ASSERT_EQ(request(1, {5}, 0, &r, &seen), 0);
    ASSERT_TRUE(pumpUntil([&] { return seen.rounds.size() == 1; }, kRoundWaitMs));
    DWORD reads = stats().reads;

    ASSERT_EQ(request(0, {5}, 0, &r, &seen), 1);
    ASSERT_EQ(seen.properties.size(), 2u) << "answered inside the call";
    ASSERT_TRUE(pumpUntil([&] { return seen.rounds.size() == 2; }, kRoundWaitMs));
    EXPECT_EQ(stats().reads, reads);

    ASSERT_EQ(request(1, {5}, 0, &r, &seen), 0);
    ASSERT_TRUE(pumpUntil([&] { return seen.rounds.size() == 3; }, kRoundWaitMs));
    setValue(5, 2);
    ASSERT_EQ(request(1, {5}, 0, &r, &seen), 0);
    ASSERT_TRUE(pumpUntil([&] { return seen.rounds.size() == 4; }, kRoundWaitMs));
    EXPECT_EQ(stats().reads, reads + 2);
    std::vector<std::pair<DWORD, LONG>> expected{{5, 1}, {5, 0}, {5, 0}, {5, 1}};
    EXPECT_EQ(seen.properties, expected) << "first, held, unchanged, changed";
    EXPECT_EQ(OvPhReadProperty(handle, &item, &count, &data), 0);
    EXPECT_EQ(*static_cast<const LONG*>(data), 2);
}

// 1 only when the whole request was answered from the store: a property that waits for another
// request's read makes it 0, however many others were answered at once.
TEST_F(FakeChannelHub, AnswersFromTheStoreOnlyWhenNothingWaits) {
    setValue(6, 1);
    Seen first, second, third;
    OVPH_REQUEST r = nullptr;
    ASSERT_EQ(request(1, {6}, 0, &r, &first), 0);
    ASSERT_TRUE(pumpUntil([&] { return first.rounds.size() == 1; }, kRoundWaitMs));
    setDelay(500);
    ASSERT_EQ(request(1, {5}, 0, &r, &second), 0);
    EXPECT_EQ(request(0, {5, 6}, 0, &r, &third), 0) << "5 is still being read";
    EXPECT_EQ(third.properties, (std::vector<std::pair<DWORD, LONG>>{{6, 0}}))
        << "6 answered inside the call";
    ASSERT_TRUE(pumpUntil([&] { return third.rounds.size() == 1; }, kRoundWaitMs));
    EXPECT_EQ(third.properties.size(), 2u);
}

// When a round's end cannot be put on a timer, it still comes, once prophub no longer uses the
// object: a completion callback may destroy the handle, for a read answered later and for a
// held value answered inside the call.
struct Destroying {
    int rounds = 0;
    LONG destroyed = 1;
};
void destroyAtRoundEnd(OVPH_HANDLE object, BOOL, ULONG_PTR user) {
    auto* d = reinterpret_cast<Destroying*>(user);
    if (++d->rounds == 1) d->destroyed = OvPhDestroy(object);
}

TEST_F(FakeChannelHub, EndsARoundWhoseTimerCannotStart) {
    struct Case {
        const char* what;
        DWORD mode;
        LONG started;
    } cases[] = {
        {"a read", 1, 0},
        {"a held value", 0, 1},
    };
    for (const Case& c : cases) {
        OVPH_HANDLE h = create({kOvPhDefaultChannel});
        ASSERT_NE(h, nullptr);
        DWORD properties[] = {3, 4};
        Seen held;
        OVPH_REQUEST r = nullptr;
        ASSERT_EQ(OvPhReqUpdateProperties(h, 1, 2, properties, 0, onProperty, onRound,
                                          reinterpret_cast<ULONG_PTR>(&held), &r),
                  0);
        ASSERT_TRUE(pumpUntil([&] { return held.rounds.size() == 1; }, kRoundWaitMs));
        failRoundEndTimers = true;
        Destroying d;
        LONG started =
            OvPhReqUpdateProperties(h, c.mode, 2, properties, 0, nullptr, destroyAtRoundEnd,
                                    reinterpret_cast<ULONG_PTR>(&d), &r);
        bool ended = pumpUntil([&] { return d.rounds > 0; }, kRoundWaitMs);
        failRoundEndTimers = false;
        EXPECT_EQ(started, c.started) << c.what;
        EXPECT_TRUE(ended) << c.what;
        EXPECT_EQ(d.destroyed, 0) << c.what;
        pumpFor(100);
        EXPECT_EQ(d.rounds, 1) << c.what;
    }
    EXPECT_EQ(stats().liveContexts, 1u) << "the fixture's handle alone";
}

// A channel slower than the interval: a repeat that finds its round still out waits another
// whole interval, so there is never more than one read out, and the next read starts a
// multiple of the interval after the last (never right at the end of the round). Timers only
// fire late, so these are lower bounds however loaded the machine is. After the stop no
// further read starts.
TEST_F(FakeChannelHub, APeriodicRoundThatOverrunsWaitsAnotherInterval) {
    constexpr DWORD kInterval = 300, kAnswerDelay = 700;
    constexpr DWORD kRoundPeriod = 3 * kInterval;  // the first repeat after the answer
    auto readTicks =
        reinterpret_cast<FAKE_GET_READ_TICKS>(GetProcAddress(module, "FakeChannelGetReadTicks"));
    ASSERT_NE(readTicks, nullptr);
    setDelay(kAnswerDelay);
    Seen seen;
    OVPH_REQUEST r = nullptr;
    ASSERT_EQ(request(3, {11, 12}, kInterval, &r, &seen), 0);
    ASSERT_TRUE(pumpUntil([&] { return seen.rounds.size() >= 3; }, kRoundWaitMs * 2));
    ASSERT_EQ(OvPhStopUpdateProperties(handle, r), 0);
    EXPECT_EQ(stats().maxOutstanding, 1u);
    DWORD ticks[16];
    DWORD n = readTicks(ticks, 16);
    ASSERT_GE(n, 3u);
    for (DWORD i = 1; i < n; ++i)
        EXPECT_GE(ticks[i] - ticks[i - 1], kRoundPeriod - 2) << "read " << i;
    for (BOOL allSucceeded : seen.rounds) EXPECT_TRUE(allSucceeded);
    DWORD reads = stats().reads;
    pumpFor(2 * kRoundPeriod);
    EXPECT_EQ(stats().reads, reads);
}

// A channel lacking a required entry is not used; without a usable channel nothing starts.
TEST(PropHub, StartsOnlyWithAUsableChannel) {
    ASSERT_TRUE(taskrt::setMainContextMode(taskrt::MainContextMode::kCallerThread));
    std::string plugins = testing_support::binFolder() + "/testplugins/";
    struct Case {
        const char* what;
        std::vector<std::string> channels;
        LONG expected;
    } cases[] = {
        {"no channel", {}, OVPH_E_FAIL},
        {"a channel without OvChReadProperty", {"lackingchan.cch"}, OVPH_E_FAIL},
        {"beside a usable one", {"lackingchan.cch", "fakechan.cch"}, 0},
    };
    for (const Case& c : cases) {
        testing_support::TempHome home;
        for (const std::string& file : c.channels)
            ASSERT_EQ(symlink((plugins + file).c_str(), (home.path() + "/" + file).c_str()), 0);
        prophub::setPluginFolder(home.path().c_str());
        EXPECT_EQ(OvPhInitialize(), c.expected) << c.what;
        Ovaddr printer = loopbackAgent();
        OVPH_HANDLE h = nullptr;
        EXPECT_EQ(OvPhCreate(&printer, 0, 0, nullptr, &h), c.expected) << c.what;
        if (c.expected == 0) {
            EXPECT_EQ(OvPhDestroy(h), 0);
            EXPECT_EQ(OvPhShutdown(), 0);
        } else {
            EXPECT_EQ(OvPhShutdown(), OVPH_E_FAIL) << "not started";
        }
    }
    prophub::setPluginFolder(nullptr);
}

TEST(PropHub, ExportsEveryCallByNameAndOrdinal) {
    HMODULE module = LoadLibraryA("prophub.dll");
    ASSERT_NE(module, nullptr);
    for (const OvPhOrdinal& e : kOvPhOrdinals) {
        FARPROC byName = GetProcAddress(module, e.name);
        EXPECT_NE(byName, nullptr) << e.name;
        EXPECT_EQ(
            GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(e.ordinal))),
            byName)
            << e.name;
    }
    FreeLibrary(module);
}

}  // namespace
