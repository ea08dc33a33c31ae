// Operations a second for the codec benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <utility>

namespace bench {

// Operations a second of `work` over one round of about `seconds`, in batches of 1000.
template <typename F>
double rate(F& work, double seconds) {
    using Clock = std::chrono::steady_clock;
    long count = 0;
    auto start = Clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        for (int i = 0; i < 1000; ++i) work();
        count += 1000;
        elapsed = Clock::now() - start;
    } while (elapsed.count() < seconds);
    return count / elapsed.count();
}

// Two contestants in alternating rounds after a warm-up, each keeping its best, so that both meet
// the same moments of a shared machine and one disturbance does not decide their ratio.
template <typename A, typename B>
std::pair<double, double> bestRates(A&& ours, B&& theirs) {
    for (int i = 0; i < 2000; ++i) ours(), theirs();
    double a = 0, b = 0;
    for (int round = 0; round < 6; ++round) {
        a = std::max(a, rate(ours, 0.4));
        b = std::max(b, rate(theirs, 0.4));
    }
    return {a, b};
}

}  // namespace bench
