// Context hand-over speed: a deferred call from one context to another and back, next to a
// plain mutex-and-condition-variable hand-over between two threads, in the same run.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "snmp/taskrt/taskrt.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRoundTrips = 20000;
constexpr auto kWaitLimit = std::chrono::seconds(30);  // a hand-over that never comes back

// Both measurements fill one of these, so `main` can set them side by side.
struct Result {
    double medianMicroseconds;
    double postsPerSecond;
};

// Sorts `rounds` in place and needs at least one entry. With 20000 rounds the median is entry
// 10000, the upper of the two middle ones. A round trip counts as two posts, so 20000 rounds in
// 0.5 s give 80000 posts a second.
Result summarise(std::vector<double>& rounds, double totalSeconds) {
    std::sort(rounds.begin(), rounds.end());
    return {rounds[rounds.size() / 2], 2.0 * static_cast<double>(rounds.size()) / totalSeconds};
}

// The main context (this thread) posts to a worker, which posts back; each round waits for the
// answer in this thread's message loop.
struct Ping {
    DWORD mainContext;
    // Set by `pong` from this thread's own message dispatch and read by the same thread, hence no
    // atomic or lock.
    bool answered = false;
};

void pong(ULONG_PTR ping, ULONG_PTR) {
    reinterpret_cast<Ping*>(ping)->answered = true;
}

// Runs on the worker and hands the same `Ping` pointer back, so both directions use one object on
// the main thread's stack.
void ping(ULONG_PTR ping, ULONG_PTR) {
    AuSrvcChangeContext(reinterpret_cast<Ping*>(ping)->mainContext, pong, ping, 0);
}

bool runtimeRoundTrips(Result& result) {
    if (AuSrvcStartup() != 0) return false;
    DWORD worker = 0;
    HWND window = nullptr;
    if (AuSrvcThreadCreate(&worker, &window, nullptr) != 0) return false;
    Ping state{};
    AuSrvcGetContext(&state.mainContext);
    std::vector<double> rounds;
    // Reserved up front so that no reallocation falls inside a timed round.
    rounds.reserve(kRoundTrips);
    auto begin = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        auto start = Clock::now();
        // Cleared before the post; left true from the previous round, it would end the wait below
        // at once.
        state.answered = false;
        if (AuSrvcChangeContext(worker, ping, reinterpret_cast<ULONG_PTR>(&state), 0) != 0)
            return false;
        MSG msg;
        // Dispatching is what runs `pong`; other messages may arrive first, so the flag decides
        // and not the first message.
        while (!state.answered && Clock::now() - start < kWaitLimit &&
               GetMessageA(&msg, nullptr, 0, 0))
            DispatchMessageA(&msg);
        if (!state.answered) return false;
        rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // Taken before the worker is destroyed, which keeps teardown out of the rate.
    double total = std::chrono::duration<double>(Clock::now() - begin).count();
    AuSrvcThreadDestroy(worker);
    AuSrvcShutdown();
    result = summarise(rounds, total);
    return true;
}

// The same exchange with one mutex and one condition variable per direction.
bool plainRoundTrips(Result& result) {
    std::mutex lock;
    std::condition_variable changed;
    // Round numbers, guarded by `lock`: `returned` equal to `sent` means the round was answered.
    int sent = 0, returned = 0;
    bool stop = false;
    std::thread other([&] {
        std::unique_lock guard(lock);
        for (int seen = 0;;) {
            // The predicate also catches a round sent before this wait began. After a time-out
            // with nothing new, the pass just repeats the old number.
            changed.wait_for(guard, kWaitLimit, [&] { return sent > seen || stop; });
            if (stop) return;
            seen = sent;
            returned = seen;
            changed.notify_all();
        }
    });
    std::vector<double> rounds;
    rounds.reserve(kRoundTrips);
    auto begin = Clock::now();
    bool ok = true;
    for (int i = 1; i <= kRoundTrips && ok; ++i) {
        // Read before locking, so waiting for the mutex counts towards the round.
        auto start = Clock::now();
        std::unique_lock guard(lock);
        sent = i;
        changed.notify_all();
        // Waiting releases the mutex, which lets the other thread answer; a time-out makes `ok`
        // false and ends the loop.
        ok = changed.wait_for(guard, kWaitLimit, [&] { return returned == i; });
        rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    double total = std::chrono::duration<double>(Clock::now() - begin).count();
    {
        std::lock_guard guard(lock);
        stop = true;
        changed.notify_all();
    }
    // The thread uses this function's locals by reference, so it must end before they do.
    other.join();
    result = summarise(rounds, total);
    return ok;
}

}  // namespace

int main() {
    Result runtime{}, plain{};
    if (!plainRoundTrips(plain) || !runtimeRoundTrips(runtime)) {
        std::fprintf(stderr, "taskrt_bench: a hand-over did not come back\n");
        return 1;
    }
    std::printf("Context hand-over, %d round trips:\n", kRoundTrips);
    std::printf("  %-34s %8.1f us median round trip, %9.0f posts/s\n",
                "taskrt ChangeContext and back", runtime.medianMicroseconds,
                runtime.postsPerSecond);
    std::printf("  %-34s %8.1f us median round trip, %9.0f posts/s\n", "mutex + condition variable",
                plain.medianMicroseconds, plain.postsPerSecond);
    // The second ratio is inverted so that above 1 means taskrt is slower in both: 50000 posts
    // against 100000 prints 2.00x.
    std::printf("  taskrt / plain: round trip %.2fx, posts per second %.2fx\n",
                runtime.medianMicroseconds / plain.medianMicroseconds,
                plain.postsPerSecond / runtime.postsPerSecond);
    return 0;
}
