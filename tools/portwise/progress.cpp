// The progress line of a job being waited for.
#include "progress.h"

#include <cmath>

namespace portwise {

namespace {

// Plain lines come at most this often, besides one on each change of phase or status.
constexpr auto kPlainLineEvery = std::chrono::seconds(1);
// A terminal's line is redrawn at most this often.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// The rate is what the last seconds brought.
constexpr auto kRateWindow = std::chrono::seconds(3);

const char* phaseName(Phase phase) {
    switch (phase) {
        case Phase::kSpooling:
            return "spooling";
        case Phase::kSending:
            return "sending";
        case Phase::kAtPrinter:
            return "at the printer";
        case Phase::kWaiting:
            return "waiting";
    }
    return "";
}

std::string format(const char* pattern, double a, double b = 0) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

}  // namespace

// The total alone picks the unit, so both numbers share it: 4,500,000 of 10,000,000 gives
// "4.5/10.0 MB", and the first 30,000 bytes of such a job show as 0.0.
std::string amountText(uint64_t done, uint64_t total) {
    char text[64];
    if (total < 1000)
        std::snprintf(text, sizeof text, "%llu/%llu bytes", static_cast<unsigned long long>(done),
                      static_cast<unsigned long long>(total));
    else if (total < 1000 * 1000)
        std::snprintf(text, sizeof text, "%.1f/%.1f KB", done / 1e3, total / 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f/%.1f MB", done / 1e6, total / 1e6);
    return text;
}

std::string sizeText(uint64_t bytes) {
    char text[32];
    if (bytes < 1000)
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else if (bytes < 1000 * 1000)
        std::snprintf(text, sizeof text, "%.1f KB", bytes / 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

// Rounds up, so 0.2 s reads "0:01", and counts a negative time as 0. 3723 s gives 1, 62 % 60 = 2
// and 3: "1:02:03".
std::string durationText(double seconds) {
    long total = seconds < 0 ? 0 : static_cast<long>(std::ceil(seconds));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                      total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

std::string progressText(const JobProgress& p, double bytesPerSecond) {
    std::string text = phaseName(p.phase);
    bool measured = p.phase == Phase::kSpooling || p.phase == Phase::kSending;
    // An empty total is settled here, before the percentage below divides by it.
    if (measured && p.total == 0) {
        text += p.phase == Phase::kSpooling ? " (nothing written yet)" : " (an empty job)";
    } else if (measured) {
        // The clamp keeps the percentage at 100 or less and `p.total - done` from wrapping around
        // below zero.
        uint64_t done = std::min(p.done, p.total);
        int percent = static_cast<int>(done * 100 / p.total);
        text += "  " + std::to_string(percent) + "%  " + amountText(done, p.total);
        if (bytesPerSecond > 0) {
            text += format("  %.1f MB/s", bytesPerSecond / 1e6);
            if (done < p.total)
                text += "  " + durationText((p.total - done) / bytesPerSecond) + " left";
        }
    } else if (p.phase == Phase::kAtPrinter) {
        text += " (" + sizeText(p.total) + " sent)";
    }
    if (!p.status.empty()) text += ": " + p.status;
    return text;
}

ProgressReporter::ProgressReporter(std::FILE* out, bool terminal, DWORD job)
    : out_(out), terminal_(terminal), prefix_("job " + std::to_string(job) + ": ") {}

// Bytes gained between the oldest and the newest sample, divided by the time between them: 3 MB
// over 2 s is 1.5 MB/s. With fewer than two samples, or under 0.05 s, it gives 0, at which
// progressText leaves out the rate and the time left.
double ProgressReporter::rate() const {
    if (samples_.size() < 2) return 0;
    double seconds =
        std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
    if (seconds < 0.05) return 0;
    return static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
}

// Each call records a sample, but a line is printed only when one is due, so the rate rests on
// more than the printed moments.
void ProgressReporter::update(const JobProgress& p, Clock::time_point now) {
    bool changed = !last_ || last_->phase != p.phase || last_->status != p.status;
    // Each phase counts its own bytes, so samples of two phases must not mix in one rate.
    if (changed && last_ && last_->phase != p.phase) samples_.clear();
    if (!samples_.empty() && p.done < samples_.back().second) samples_.clear();  // restarted
    // At least two samples stay, however old, so updates more than three seconds apart still give
    // a rate.
    samples_.emplace_back(now, p.done);
    while (samples_.size() > 2 && now - samples_.front().first > kRateWindow) samples_.pop_front();
    if (p.phase == Phase::kSending || p.phase == Phase::kAtPrinter) {
        // Set once and kept through later phases and restarts, so it marks the first time the port
        // took the job.
        if (!sendingSince_) sendingSince_ = now;
        sent_ = p.phase == Phase::kAtPrinter ? p.total : p.done;
    }
    bool due = changed || now - lastLine_ >= (terminal_ ? kRedrawEvery : kPlainLineEvery);
    last_ = p;
    if (!due) return;
    lastLine_ = now;
    print(progressText(p, rate()));
}

void ProgressReporter::print(const std::string& text) {
    std::string line = prefix_ + text;
    if (terminal_) {
        size_t width = line.size();
        // Blanks cover what a longer line left behind: after 40 characters, a line of 30 gets 10.
        // The width kept is the one without blanks.
        if (width < shownWidth_) line += std::string(shownWidth_ - width, ' ');
        shownWidth_ = width;
        std::fprintf(out_, "\r%s", line.c_str());
    } else {
        std::fprintf(out_, "%s\n", line.c_str());
    }
    std::fflush(out_);
}

void ProgressReporter::clear() {
    if (!terminal_ || !shownWidth_) return;
    std::fprintf(out_, "\r%s\r", std::string(shownWidth_, ' ').c_str());
    std::fflush(out_);
    shownWidth_ = 0;
}

void ProgressReporter::finish(const std::string& summary) {
    print(summary);
    // print ends plain lines itself but leaves a terminal's line open. With the width back at 0, a
    // later clear() does not touch the finished summary.
    if (terminal_) std::fputc('\n', out_);
    std::fflush(out_);
    shownWidth_ = 0;
}

std::optional<std::string> heldReason(DWORD status, const std::string& statusText) {
    // A job that is merely paused, without the error bit, gives nothing.
    if (!(status & JOB_STATUS_PAUSED) || !(status & JOB_STATUS_ERROR) ||
        (status & JOB_STATUS_PRINTING))
        return std::nullopt;
    return statusText.empty() ? "the spooler could not begin it on its port" : statusText;
}

}  // namespace portwise
