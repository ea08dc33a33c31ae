// Tick timers of the main context under the virtual clock: tick counts, the 256 slots, ids and
// their wrap, kills, and callbacks that set or kill timers during a tick.
#include <gtest/gtest.h>

#include <vector>

#include "snmp/taskrt/taskrt.h"
#include "test_home.h"
#include "win/system.h"

namespace {

// Drives the timer functions with a hand-advanced clock, so no test waits for real time. Each
// tick() moves the clock by one period and dispatches the queued messages, which run the callbacks
// on the test's own thread; record() notes the ids in this vector. Because callbacks are plain
// functions, their results live in globals that must be cleared before use.
std::vector<UINT_PTR> fired;
void record(UINT_PTR id, ULONG_PTR) {
    fired.push_back(id);
}

class TickTimers : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the startup and taken back after the shutdown, because the source points at a
        // member that dies with the fixture.
        winplat::setTickSource(&clock);
        fired.clear();
        ASSERT_EQ(AuSrvcStartup(), 0);
    }
    void TearDown() override {
        AuSrvcShutdown();
        winplat::setTickSource(nullptr);
    }
    // One 200 ms tick of the virtual clock, and the main context's messages handled.
    void tick() {
        clock.advance(200);
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    WORD set(DWORD milliseconds, AUSRVC_TIMERPROC callback = record, ULONG_PTR user = 0) {
        WORD id = 0;
        EXPECT_EQ(AuSrvcTimerSet(&id, milliseconds, callback, user), 0);
        return id;
    }
    testing_support::TempHome home;
    winplat::ManualTickSource clock{1000};
};

TEST_F(TickTimers, MillisecondsBecomeTicksOfTwoHundred) {
    struct Case {
        DWORD milliseconds;
        // The count is milliseconds / 200 + 1 in whole numbers: 199 gives 0 + 1 = 1, 200 gives 1 +
        // 1 = 2 and 1000 gives 5 + 1 = 6.
        int ticks;
    } cases[] = {{1, 1}, {199, 1}, {200, 2}, {399, 2}, {400, 3}, {1000, 6}};
    for (const Case& c : cases) {
        fired.clear();
        WORD id = set(c.milliseconds);
        int ticks = 0;
        while (fired.empty() && ticks < 10) {
            tick();
            ++ticks;
        }
        EXPECT_EQ(ticks, c.ticks) << c.milliseconds << " ms";
        EXPECT_EQ(fired, std::vector<UINT_PTR>{id}) << "fires once";
        tick();
        EXPECT_EQ(fired.size(), 1u) << "and is then free";
    }
}

TEST_F(TickTimers, ZeroArgumentsAndAFullTableAreRefused) {
    WORD id = 0;
    EXPECT_EQ(AuSrvcTimerSet(nullptr, 10, record, 0), AUSRVC_FAILURE);
    EXPECT_EQ(AuSrvcTimerSet(&id, 0, record, 0), AUSRVC_FAILURE);
    EXPECT_EQ(AuSrvcTimerSet(&id, 10, nullptr, 0), AUSRVC_FAILURE);

    set(1);  // fires at the next tick
    // These 255 fill the table and, at 301 ticks each, stay pending while the first one fires and
    // gives up its slot.
    for (int i = 1; i < 256; ++i) set(60000);
    EXPECT_EQ(AuSrvcTimerSet(&id, 10, record, 0), AUSRVC_FAILURE) << "the 257th";
    tick();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_NE(set(10), 0) << "a slot is free again";
}

TEST_F(TickTimers, IdsCountUpKillsMatchTheLow16BitsAndKillOnlyOnce) {
    EXPECT_EQ(set(1000), 1);
    WORD second = set(1000);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(AuSrvcTimerKill(0), AUSRVC_FAILURE);
    EXPECT_EQ(AuSrvcTimerKill(0x10000), AUSRVC_FAILURE) << "low half 0";
    EXPECT_EQ(AuSrvcTimerKill(0x10000u | second), 0);
    EXPECT_EQ(AuSrvcTimerKill(second), AUSRVC_FAILURE) << "killed twice";
    EXPECT_EQ(AuSrvcTimerKill(1), 0);
    // Six ticks is when a 1000 ms timer would fire, so an ineffective kill would show up here.
    for (int i = 0; i < 6; ++i) tick();
    EXPECT_TRUE(fired.empty());
}

TEST_F(TickTimers, IdsWrapTo1AndPassOverIdsStillInUse) {
    WORD kept = set(60000);  // id 1, pending all along
    ASSERT_EQ(kept, 1);
    WORD id = 0;
    // Killing each timer at once keeps the table from filling, and the ids still count up because
    // a freed id is not handed out again right away.
    while (id != 0xFFFE) {  // set and kill until the ids are about to wrap
        id = set(60000);
        ASSERT_EQ(AuSrvcTimerKill(id), 0);
    }
    EXPECT_EQ(set(60000), 0xFFFF);
    // After 0xFFFF the count skips 0, which is no valid id, and then 1, which `kept` holds.
    EXPECT_EQ(set(60000), 2) << "1 is still in use";
    EXPECT_EQ(set(60000), 3);
}

// Callbacks that change the table while a tick walks it.
std::vector<WORD> setByCallback;
void setTwoMore(UINT_PTR, ULONG_PTR) {
    WORD id = 0;
    AuSrvcTimerSet(&id, 1, record, 0);  // takes the slot just freed
    setByCallback.push_back(id);
    AuSrvcTimerSet(&id, 1, record, 0);  // takes a slot after the walk's position
    setByCallback.push_back(id);
}
void killUser(UINT_PTR, ULONG_PTR victim) {
    AuSrvcTimerKill(static_cast<DWORD>(victim));
}

TEST_F(TickTimers, ATimerSetDuringATickWaitsForTheNextTickWhereverItLands) {
    // SetUp clears only `fired`, so this global is emptied here.
    setByCallback.clear();
    set(1, setTwoMore);
    set(60000);
    tick();
    ASSERT_EQ(setByCallback.size(), 2u);
    // The 60000 ms timer sits in the second slot, so one new timer lands behind the walk and the
    // other ahead of it, where the same walk still comes by.
    EXPECT_TRUE(fired.empty()) << "1 ms set during a tick fires at the next one";
    tick();
    EXPECT_EQ(fired, (std::vector<UINT_PTR>{setByCallback[0], setByCallback[1]}));
}

TEST_F(TickTimers, ACallbackKillingAnEarlierTimerDelaysNoLaterOne) {
    WORD early = set(60000);
    set(1, killUser, early);
    WORD late = set(1);
    tick();
    // The killed timer lies before the running one and `late` after it, so a removal that shifted
    // later entries during the walk could make it miss this tick.
    EXPECT_EQ(fired, std::vector<UINT_PTR>{late});
    EXPECT_EQ(AuSrvcTimerKill(early), AUSRVC_FAILURE);
}

TEST(TickTimersStopped, NothingIsSetBeforeTheStartOrAfterTheStop) {
    testing_support::TempHome home;
    WORD id = 0;
    EXPECT_EQ(AuSrvcTimerSet(&id, 10, record, 0), AUSRVC_FAILURE);
    ASSERT_EQ(AuSrvcStartup(), 0);
    ASSERT_EQ(AuSrvcTimerSet(&id, 10, record, 0), 0);
    ASSERT_EQ(AuSrvcShutdown(), 0);
    EXPECT_EQ(AuSrvcTimerKill(id), AUSRVC_FAILURE);
    // A tick message that arrives after the stop is still answered with 0.
    EXPECT_EQ(AuSrvcTimerMessageProc(AUSRVC_WM_TICK, 0, 0), 0);
}

}  // namespace
