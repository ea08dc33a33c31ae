// One-shot timers: they fire once on the thread that started them, and a stop from another
// thread leaves an inactive entry that the expiry removes without calling anything.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "snmp/taskrt/taskrt.h"
#include "test_home.h"
#include "win/system.h"

namespace {

// One callback as it arrived. The defaulted comparison lets a test check timer id, user value and
// calling thread in a single EXPECT_EQ.
struct Fired {
    UINT_PTR id;
    ULONG_PTR user;
    DWORD thread;
    bool operator==(const Fired&) const = default;
};
// Global because record is passed as a plain function and has no fixture to reach; SetUp empties
// it so that no test sees an earlier one's entries.
std::vector<Fired> fired;
void record(UINT_PTR id, ULONG_PTR user) {
    fired.push_back({id, user, GetCurrentThreadId()});
}

class OneShotTimers : public ::testing::Test {
protected:
    void SetUp() override {
        winplat::setTickSource(&clock);
        fired.clear();
    }
    void TearDown() override { winplat::setTickSource(nullptr); }
    // Moves the manual clock, then drains this thread's message queue. Callbacks that are due have
    // run by the time it returns, so tests can look at fired straight away.
    void advance(DWORD milliseconds) {
        clock.advance(milliseconds);
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    UINT_PTR start(DWORD milliseconds, ULONG_PTR user) {
        UINT_PTR id = 0;
        EXPECT_EQ(AuSrvcTimerStart(&id, milliseconds, record, user), 0);
        EXPECT_NE(id, 0u);
        return id;
    }
    testing_support::TempHome home;
    winplat::ManualTickSource clock{1000};
};

TEST_F(OneShotTimers, FiresOnceOnTheStartingThreadWithItsUserValue) {
    UINT_PTR id = start(300, 42);
    // 299 of 300 ms must call nothing and the next millisecond reaches the limit. The later step
    // of another 300 ms would expose a timer that repeats.
    advance(299);
    EXPECT_TRUE(fired.empty());
    advance(1);
    EXPECT_EQ(fired, (std::vector<Fired>{{id, 42, GetCurrentThreadId()}}));
    advance(300);
    EXPECT_EQ(fired.size(), 1u);
    EXPECT_EQ(AuSrvcTimerStop(id), AUSRVC_FAILURE) << "gone after firing";
}

TEST_F(OneShotTimers, AStoppedTimerNeverFiresAndStopsOnlyOnce) {
    UINT_PTR id = start(100, 1);
    EXPECT_EQ(AuSrvcTimerStop(id), 0);
    EXPECT_EQ(AuSrvcTimerStop(id), AUSRVC_FAILURE);
    EXPECT_EQ(AuSrvcTimerStop(0), AUSRVC_FAILURE);
    UINT_PTR* none = nullptr;
    EXPECT_EQ(AuSrvcTimerStart(none, 100, record, 0), AUSRVC_FAILURE);
    advance(500);
    EXPECT_TRUE(fired.empty());
}

TEST_F(OneShotTimers, AStopFromAnotherThreadLeavesNothingToCallAndNothingBehind) {
    UINT_PTR id = start(100, 1);
    LONG stopped = AUSRVC_FAILURE;
    // The join ends the stop before the clock moves, and makes stopped safe to read here.
    std::thread([&] { stopped = AuSrvcTimerStop(id); }).join();
    EXPECT_EQ(stopped, 0);
    advance(100);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(AuSrvcTimerStop(id), AUSRVC_FAILURE) << "the expiry removed the inactive entry";
    advance(500);
    EXPECT_TRUE(fired.empty());
}

}  // namespace
