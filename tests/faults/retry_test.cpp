// The retry counter on a virtual clock with a scripted job and scripted answers: counting, one
// retry interval per attempt, the limit with and without RetryInfinity, the question and its
// mail, and the job check.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugins/frame/retry.h"

namespace {

using frame::Retry;
using frame::RetryCounter;
using frame::RetryRules;

class VirtualClock : public frame::Clock {
public:
    uint64_t nowMs() override { return now; }
    void sleepMs(DWORD ms) override { now += ms; }
    uint64_t now = 100000;
};

// A job whose state is a function of the virtual time.
class ScriptedJob : public frame::JobWatch {
public:
    explicit ScriptedJob(VirtualClock& clock) : clock_(clock) {}
    bool gone() override { return goneFrom && clock_.now >= goneFrom; }
    bool paused() override { return clock_.now < pausedUntil; }
    uint64_t goneFrom = 0, pausedUntil = 0;

private:
    VirtualClock& clock_;
};

class ScriptedUser : public frame::Asker {
public:
    int ask(UINT textId, UINT type) override {
        asked.push_back(std::to_string(textId) + "/" + std::to_string(type));
        return answer;
    }
    int answer = IDYES;
    std::vector<std::string> asked;
};

struct Bench {
    VirtualClock clock;
    ScriptedJob job{clock};
    ScriptedUser user;
    std::vector<std::string> events;  // mails and questions, in order
    RetryCounter counter(const RetryRules& rules) {
        return RetryCounter(rules, clock, job, user, [this](DWORD code) {
            events.push_back("mail " + std::to_string(code));
        });
    }
};

TEST(RetryCounter, CountsToTheLimitAndStartsAgain) {
    struct Case {
        const char* name;
        RetryRules rules;
        int answer;
        std::vector<Retry> verdicts;  // of five failures in a row
        std::vector<std::string> asked;
        size_t mails;  // the error mail at each limit: before each question, or before going on
    };
    const Case cases[] = {
        {"for ever",
         {3, true, 1000, 315, MB_YESNO},
         IDYES,
         {Retry::kAgain, Retry::kAgain, Retry::kLimit, Retry::kAgain, Retry::kAgain},
         {},
         1},
        {"asked, go on",
         {2, false, 1000, 203, MB_YESNO},
         IDNO,
         {Retry::kAgain, Retry::kGoOn, Retry::kAgain, Retry::kGoOn, Retry::kAgain},
         {"203/4", "203/4"},
         2},
        {"asked, stop",
         {2, false, 1000, 103, MB_OKCANCEL},
         IDOK,
         {Retry::kAgain, Retry::kStop, Retry::kAgain, Retry::kStop, Retry::kAgain},
         {"103/1", "103/1"},
         2},
        {"OK only stops",
         {1, false, 1000, 316, MB_OK},
         IDOK,
         {Retry::kStop, Retry::kStop, Retry::kStop, Retry::kStop, Retry::kStop},
         {"316/0", "316/0", "316/0", "316/0", "316/0"},
         5},
        {"no question fails",
         {2, false, 1000, 0, MB_YESNO},
         IDNO,
         {Retry::kAgain, Retry::kStop, Retry::kAgain, Retry::kStop, Retry::kAgain},
         {},
         0},
        {"a count of 0 is 1",
         {0, true, 1000, 315, MB_YESNO},
         IDYES,
         {Retry::kLimit, Retry::kLimit, Retry::kLimit, Retry::kLimit, Retry::kLimit},
         {},
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.user.answer = c.answer;
        RetryCounter counter = bench.counter(c.rules);
        std::vector<Retry> verdicts;
        for (int i = 0; i < 5; ++i) verdicts.push_back(counter.failed(10061, bench.clock.now));
        EXPECT_EQ(verdicts, c.verdicts);
        EXPECT_EQ(bench.user.asked, c.asked);
        EXPECT_EQ(bench.events.size(), c.mails);
    }
}

// Each attempt takes one retry interval in all: what the attempt itself took is not waited again.
TEST(RetryCounter, OneIntervalPerAttempt) {
    struct Case {
        uint64_t attemptTook, waited;
    };
    for (Case c : {Case{0, 5000}, Case{1, 4999}, Case{4999, 1}, Case{5000, 0}, Case{7000, 0}}) {
        Bench bench;
        RetryCounter counter = bench.counter({5, false, 5000, 315, MB_YESNO});
        uint64_t began = bench.clock.now;
        bench.clock.now += c.attemptTook;
        uint64_t failedAt = bench.clock.now;
        EXPECT_EQ(counter.failed(10060, began), Retry::kAgain);
        EXPECT_EQ(bench.clock.now - failedAt, c.waited) << c.attemptTook;
    }
}

// The job check comes first: a paused job is waited for in 2-second looks; a job that goes away,
// before or during the wait, stops the step.
TEST(RetryCounter, TheJobCheckComesFirst) {
    Bench paused;
    paused.job.pausedUntil = paused.clock.now + 4500;
    RetryCounter counter = paused.counter({5, false, 1000, 315, MB_YESNO});
    uint64_t began = paused.clock.now;
    EXPECT_EQ(counter.failed(10060, began), Retry::kAgain);
    EXPECT_EQ(paused.clock.now - began, 6000u);  // three looks, then the attempt is long past

    Bench goneWhileWaiting;
    goneWhileWaiting.job.goneFrom = goneWhileWaiting.clock.now + 600;
    RetryCounter waiting = goneWhileWaiting.counter({5, false, 5000, 315, MB_YESNO});
    began = goneWhileWaiting.clock.now;
    EXPECT_EQ(waiting.failed(10060, began), Retry::kStop);
    EXPECT_LE(goneWhileWaiting.clock.now - began, 1000u);  // looked at every quarter second

    Bench goneAtTheQuestion;
    goneAtTheQuestion.job.goneFrom = goneAtTheQuestion.clock.now;
    RetryCounter asking = goneAtTheQuestion.counter({1, false, 1000, 315, MB_YESNO});
    goneAtTheQuestion.user.answer = IDNO;
    EXPECT_EQ(asking.failed(10060, goneAtTheQuestion.clock.now), Retry::kStop);
    EXPECT_TRUE(goneAtTheQuestion.user.asked.empty());
}

}  // namespace
