// The retry counter of a transfer step.
#include "plugins/frame/retry.h"

#include <algorithm>
#include <utility>

namespace frame {

RetryCounter::RetryCounter(const RetryRules& rules, Clock& clock, JobWatch& watch, Asker& asker,
                           std::function<void(DWORD)> atLimit)
    : rules_(rules),
      clock_(clock),
      watch_(watch),
      asker_(asker),
      atLimit_(std::move(atLimit)) {
    // An allowance of 0 becomes 1: the first failure is then already the limit.
    rules_.allowed = std::max<DWORD>(rules_.allowed, 1);
}

void RetryCounter::setRules(const RetryRules& rules) {
    rules_ = rules;
    rules_.allowed = std::max<DWORD>(rules_.allowed, 1);
}

bool RetryCounter::restOfInterval(uint64_t beganMs) {
    // Began at 1000 with an interval of 5000 and now 4000: 2000 ms remain. At 7000 the difference
    // would wrap around, hence the 0.
    uint64_t due = beganMs + rules_.intervalMs, now = clock_.nowMs();
    return sleepWatching(due > now ? due - now : 0, watch_, clock_);
}

Retry RetryCounter::failed(DWORD code, uint64_t beganMs) {
    if (!waitWhilePaused(watch_, clock_)) return Retry::kStop;
    // With 3 allowed, failures one and two wait and return kAgain; the third reaches the limit.
    if (++failures_ < rules_.allowed) return restOfInterval(beganMs) ? Retry::kAgain : Retry::kStop;
    failures_ = 0;
    if (atLimit_ && (rules_.infinity || rules_.question)) atLimit_(code);
    if (rules_.infinity) return Retry::kLimit;
    if (!rules_.question) return Retry::kStop;
    int answer = asker_.ask(rules_.question, rules_.questionType);
    // The job may have gone while the question stood open, so even an answer to go on is checked.
    if (answer == IDOK || answer == IDYES || watch_.gone()) return Retry::kStop;
    return Retry::kGoOn;
}

}  // namespace frame
