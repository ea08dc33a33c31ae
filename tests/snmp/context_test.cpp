// Contexts of the service runtime: start and stop, posts, sends and deferred calls between
// contexts, the order of deferred calls, and contexts that end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "snmp/taskrt/taskrt.h"
#include "test_home.h"
#include "win/system.h"

namespace {

// WM_USER and the values above it are left to a window's own use, so no system message reaching a
// context's window can pass for kPing in recordingHandler.
constexpr UINT kPing = WM_USER + 1;
// Bound on every wait of these tests for another thread.
constexpr auto kTestWait = std::chrono::seconds(10);

// Runs what is queued for this thread and returns as soon as the queue is empty. A test whose main
// context is its own thread must call this, or calls deferred to that context stay queued.
void pump() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

// A flag another thread raises, waited for with a bound.
struct Signal {
    std::mutex lock;
    std::condition_variable raised;
    // The condition wait() checks, so a raise that comes before the wait is not lost and a
    // spurious wake-up does not count.
    bool up = false;
    DWORD thread = 0;
    void raise() {
        std::lock_guard guard(lock);
        up = true;
        thread = GetCurrentThreadId();
        // Notified with the lock still held: a Signal is usually a local of the waiting test,
        // which could otherwise return from wait() and destroy it before this call touched it.
        raised.notify_all();
    }
    bool wait() {
        std::unique_lock guard(lock);
        return raised.wait_for(guard, kTestWait, [&] { return up; });
    }
};

void raiseSignal(ULONG_PTR signal, ULONG_PTR) {
    reinterpret_cast<Signal*>(signal)->raise();
}

class Runtime : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(AuSrvcStartup(), 0); }
    void TearDown() override {
        // Workers end while the runtime is still started. A test that destroys its worker itself
        // empties the list first.
        for (DWORD worker : workers) AuSrvcThreadDestroy(worker);
        AuSrvcShutdown();
        taskrt::setMainContextMode(taskrt::MainContextMode::kCallerThread);
    }
    DWORD worker(AUSRVC_MSGHANDLER handler = nullptr) {
        DWORD id = 0;
        HWND window = nullptr;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does
        // not compile in a function returning DWORD.
        EXPECT_EQ(AuSrvcThreadCreate(&id, &window, handler), 0);
        EXPECT_NE(id, 0u);
        EXPECT_NE(window, nullptr);
        workers.push_back(id);
        return id;
    }
    testing_support::TempHome home;
    std::vector<DWORD> workers;
};

TEST_F(Runtime, NestedStartsOnlyCountAndTheLastStopEndsTheMainContext) {
    Signal signal;
    // SetUp already started the runtime, so the count goes to 2 here, back to 1 at the inner stop
    // and to 0 at the stop after the pump. The last start makes it 1 again for TearDown's stop.
    ASSERT_EQ(AuSrvcStartup(), 0);
    EXPECT_EQ(AuSrvcShutdown(), 0);  // the inner pair: the main context stays
    ASSERT_EQ(AuSrvcYieldToMain(raiseSignal, reinterpret_cast<ULONG_PTR>(&signal), 0), 0);
    pump();
    EXPECT_TRUE(signal.up);
    EXPECT_EQ(signal.thread, GetCurrentThreadId());

    EXPECT_EQ(AuSrvcShutdown(), 0);
    // Refusal is the point: raiseSignal would dereference the zero if this call were accepted and
    // run.
    EXPECT_EQ(AuSrvcYieldToMain(raiseSignal, 0, 0), AUSRVC_FAILURE);
    EXPECT_EQ(AuSrvcYield(raiseSignal, 0, 0), AUSRVC_FAILURE);
    ASSERT_EQ(AuSrvcStartup(), 0);  // and it starts again
}

TEST(RuntimeStart, AFailedFirstStartLeavesTheRuntimeNotStarted) {
    // In a child process: the test takes away the window class the runtime needs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second start shows that the failed first one was not counted, since a counted start
    // would make the next one succeed as a nested start. The exit code carries both results back
    // to the parent.
    EXPECT_EXIT(
        {
            UnregisterClassA("CMSERVICE", nullptr);
            bool bothFailed =
                AuSrvcStartup() == AUSRVC_FAILURE && AuSrvcStartup() == AUSRVC_FAILURE;
            bool noMain = AuSrvcYieldToMain(raiseSignal, 0, 0) == AUSRVC_FAILURE;
            std::_Exit(bothFailed && noMain ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The order of events on one context when deferred calls yield further calls.
std::vector<std::string>* events;
void note(ULONG_PTR text, ULONG_PTR) {
    events->push_back(reinterpret_cast<const char*>(text));
}
void noteAndYield(ULONG_PTR text, ULONG_PTR) {
    events->push_back(std::string(reinterpret_cast<const char*>(text)) + " begins");
    // C joins the end of the queue instead of running here, so " ends" is recorded before it and
    // B, queued earlier, also goes first.
    EXPECT_EQ(AuSrvcYield(note, reinterpret_cast<ULONG_PTR>("C"), 0), 0);
    events->push_back(std::string(reinterpret_cast<const char*>(text)) + " ends");
}

TEST_F(Runtime, ADeferredCallRunsAfterWhatWasQueuedBeforeItNeverOnThePostersStack) {
    std::vector<std::string> seen;
    // The deferred calls write through this pointer to a local, so they must all have run in
    // pump() before the test returns.
    events = &seen;
    ASSERT_EQ(AuSrvcYield(noteAndYield, reinterpret_cast<ULONG_PTR>("A"), 0), 0);
    ASSERT_EQ(AuSrvcPostMessage(GetCurrentThreadId(), WM_NULL, 0, 0), 0);
    ASSERT_EQ(AuSrvcYieldToMain(note, reinterpret_cast<ULONG_PTR>("B"), 0), 0);
    EXPECT_TRUE(seen.empty());
    pump();
    EXPECT_EQ(seen, (std::vector<std::string>{"A begins", "A ends", "B", "C"}));
}

struct Seen {
    std::atomic<UINT> message{0};
    std::atomic<DWORD> thread{0};
} handled;

LRESULT recordingHandler(HWND, UINT message, WPARAM, LPARAM) {
    if (message != kPing) return 0;
    // Stored before the message, so a thread that sees kPing in handled.message also sees the
    // matching thread id.
    handled.thread = GetCurrentThreadId();
    handled.message = message;
    return 1;
}

TEST_F(Runtime, PostsSendsAndCallsRunOnTheTargetContextsThread) {
    DWORD id = worker(recordingHandler);
    ASSERT_NE(id, GetCurrentThreadId());

    handled.message = 0;
    // The 0 is the status of the send, not the handler's answer: recordingHandler returns 1 for
    // kPing.
    ASSERT_EQ(AuSrvcSendMessage(id, kPing, 0, 0), 0);  // returns once handled
    EXPECT_EQ(handled.message, kPing);
    EXPECT_EQ(handled.thread, id);

    Signal called;
    ASSERT_EQ(AuSrvcChangeContext(id, raiseSignal, reinterpret_cast<ULONG_PTR>(&called), 0), 0);
    ASSERT_TRUE(called.wait());
    EXPECT_EQ(called.thread, id);

    Signal byInstance;
    EXPECT_EQ(AuSrvcBindInstanceToContext(0, id), AUSRVC_FAILURE);
    ASSERT_EQ(AuSrvcBindInstanceToContext(77, id), 0);
    // Context 0 is refused while 77 is bound, and the call by instance below shows that the
    // binding to id survived the refusal.
    EXPECT_EQ(AuSrvcBindInstanceToContext(77, 0), AUSRVC_FAILURE);
    EXPECT_EQ(AuSrvcChangeContextByInstance(78, raiseSignal, 0, 0), AUSRVC_FAILURE);
    ASSERT_EQ(
        AuSrvcChangeContextByInstance(77, raiseSignal, reinterpret_cast<ULONG_PTR>(&byInstance), 0),
        0);
    ASSERT_TRUE(byInstance.wait());
    EXPECT_EQ(byInstance.thread, id);
}

TEST_F(Runtime, EveryCallToADestroyedContextFails) {
    DWORD id = worker();
    ASSERT_EQ(AuSrvcBindInstanceToContext(5, id), 0);
    workers.clear();
    ASSERT_EQ(AuSrvcThreadDestroy(id), 0);
    EXPECT_EQ(AuSrvcPostMessage(id, kPing, 0, 0), AUSRVC_FAILURE);
    EXPECT_EQ(AuSrvcSendMessage(id, kPing, 0, 0), AUSRVC_FAILURE);
    EXPECT_EQ(AuSrvcChangeContext(id, raiseSignal, 0, 0), AUSRVC_FAILURE);
    EXPECT_EQ(AuSrvcChangeContextByInstance(5, raiseSignal, 0, 0), AUSRVC_FAILURE);
    EXPECT_EQ(AuSrvcThreadDestroy(id), 0);            // unknown now: nothing to do
    EXPECT_EQ(AuSrvcBindInstanceToContext(5, 0), 0);  // its binding went with it
}

std::atomic<int> ran{0};
void countRun(ULONG_PTR, ULONG_PTR) {
    ++ran;
}

TEST_F(Runtime, EveryAcceptedCallRunsEvenWhenTheContextIsDestroyedMeanwhile) {
    DWORD id = worker();
    workers.clear();
    ran = 0;
    std::atomic<int> accepted{0};
    std::atomic<bool> go{false};
    // Counts a call only once it was accepted and stops at the first refusal, which comes when the
    // context is destroyed.
    std::thread poster([&] {
        while (!go) std::this_thread::yield();
        while (AuSrvcChangeContext(id, countRun, 0, 0) == 0) ++accepted;
    });
    go = true;
    while (accepted < 100) std::this_thread::yield();
    // The wait for 100 accepted calls makes the destruction fall while the poster is still
    // posting.
    ASSERT_EQ(AuSrvcThreadDestroy(id), 0);
    poster.join();
    // Nothing waits here for stragglers: with the destruction done and the poster joined, an
    // accepted call that was dropped or is still pending leaves ran below accepted.
    EXPECT_EQ(ran.load(), accepted.load());
}

// Two job threads without a message loop, each starting the runtime, as two printers' error
// texts do in the spooler: with the main context on a thread of its own both are served.
TEST(OwnMainThread, TwoCallersWithoutALoopBothGetTheirCallbacks) {
    testing_support::TempHome home;
    ASSERT_TRUE(taskrt::setMainContextMode(taskrt::MainContextMode::kOwnThread));
    std::atomic<int> served{0};
    std::atomic<DWORD> mainThread{0};
    // Holds both jobs until each has started the runtime. Otherwise one could start, be served and
    // stop before the other began, and the two would never share a main context.
    std::latch bothStarted(2);
    auto job = [&] {
        ASSERT_EQ(AuSrvcStartup(), 0);
        bothStarted.arrive_and_wait();
        Signal answer;
        ASSERT_EQ(AuSrvcYieldToMain(raiseSignal, reinterpret_cast<ULONG_PTR>(&answer), 0), 0);
        // The job blocks here without pumping messages, so a callback queued to its own thread
        // would never run and the wait would time out.
        if (answer.wait()) {
            EXPECT_NE(answer.thread, GetCurrentThreadId());
            mainThread = answer.thread;
            ++served;
        }
        EXPECT_EQ(AuSrvcShutdown(), 0);
    };
    std::thread first(job), second(job);
    first.join();
    second.join();
    EXPECT_EQ(served.load(), 2);
    EXPECT_EQ(AuSrvcYieldToMain(raiseSignal, 0, 0), AUSRVC_FAILURE);  // the last stop ended it
    taskrt::setMainContextMode(taskrt::MainContextMode::kCallerThread);
}

TEST(CallerMainThread, AMainContextWhoseThreadEndedIsNeverPostedTo) {
    testing_support::TempHome home;
    std::thread starter([] { ASSERT_EQ(AuSrvcStartup(), 0); });  // ends without its stop
    starter.join();
    EXPECT_EQ(AuSrvcYieldToMain(raiseSignal, 0, 0), AUSRVC_FAILURE);
    // Balances the start made by the ended thread, bringing the count to 0. Without it the next
    // start would only be nested and would not make this thread the main context.
    EXPECT_EQ(AuSrvcShutdown(), 0);
    ASSERT_EQ(AuSrvcStartup(), 0);  // a new main context on this thread
    Signal signal;
    ASSERT_EQ(AuSrvcYieldToMain(raiseSignal, reinterpret_cast<ULONG_PTR>(&signal), 0), 0);
    pump();
    EXPECT_TRUE(signal.up);
    EXPECT_EQ(AuSrvcShutdown(), 0);
}

}  // namespace
