// The driver loop of the mail exchanges on tcp::Link.
#include "mailout/exchange.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "tcpcore/link.h"

namespace mailout {
namespace {

// Received blocks are read at most this large.
constexpr size_t kReceiveBlock = 1024;
// How often a pause between connect attempts asks whether the mail is still wanted.
constexpr auto kRetryPauseSlice = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

// The number is added only for Reason::Other, where the name alone would not tell one code from
// another.
std::string reasonText(DWORD code) {
    tcp::Reason reason = tcp::reasonOf(code);
    std::string text = tcp::reasonName(reason);
    if (reason == tcp::Reason::Other) text += " (" + std::to_string(code) + ")";
    return text;
}

// Connects, retrying every kConnectRetryMs while the time-out lasts and the mail is wanted.
DWORD connectWithRetries(tcp::Link& link, const Server& server, tcp::Wanted& stop, int& attempts) {
    // A steady clock keeps the limit right when the system time is changed. The limit covers all
    // attempts and pauses together.
    const auto start = Clock::now();
    const auto limit = start + std::chrono::milliseconds(server.timeoutMs);
    DWORD code = 0;
    while (true) {
        const auto attempt = Clock::now();
        // Each attempt may use only what is left of the whole time-out. The floor of 1 ms below
        // keeps a zero or negative remainder from turning into a huge unsigned wait, and lets a
        // time-out of 0 still make one attempt.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - attempt);
        ++attempts;
        code = link.connect(server.host, server.port,
                            static_cast<DWORD>(std::max<int64_t>(left.count(), 1)), stop);
        if (code == 0 || code == tcp::kNotWantedCode) return code;
        // The pause counts from the start of the attempt: a failure after 1500 ms waits 500 ms
        // more, and one that took over 2000 ms is followed at once. With a time-out of 5000 ms and
        // quick failures, attempts start at about 0, 2000 and 4000 ms; the next would fall at
        // 6000, so the last code is returned.
        const auto nextAttempt = attempt + std::chrono::milliseconds(kConnectRetryMs);
        if (nextAttempt >= limit) return code;
        // Sleeping in short slices lets a stop request end the pause within about 50 ms instead of
        // the full two seconds.
        while (Clock::now() < nextAttempt) {
            if (!stop.wanted()) return tcp::kNotWantedCode;
            std::this_thread::sleep_for(
                std::min<Clock::duration>(kRetryPauseSlice, nextAttempt - Clock::now()));
        }
    }
}

void tell(Transcript* transcript, const std::string& text) {
    if (transcript) transcript->line(text);
}

}  // namespace

std::string sentForTranscript(const std::string& bytes) {
    std::string line = bytes.substr(0, bytes.find("\r\n"));
    // Bytes beyond the first line end mark the message. "HELO pc\r\n" has a 7-byte line, and 7 + 2
    // equals its 9 bytes, so it is shown as a command.
    if (line.size() + 2 < bytes.size())
        return "(the message, " + std::to_string(bytes.size()) + " bytes)";
    // The mask relies on the exact "PASS " prefix that Pop3Dialogue writes; change both together.
    if (line.rfind("PASS ", 0) == 0) return "PASS ****";
    return line;
}

std::vector<std::string> replyForTranscript(ReplyKind kind, const Reply& reply) {
    if (kind == ReplyKind::Pop3) return {(reply.code ? "+OK" : "-ERR") + std::string(
                                             reply.text.empty() ? "" : " ") + reply.text};
    std::vector<std::string> lines;
    const std::string code = std::to_string(reply.code);
    // The bound is inclusive so that an empty text still gives one line with the code. For 250 and
    // "a\nb" the lines are "250-a" and "250 b"; then at passes the size and the loop ends.
    for (size_t at = 0; at <= reply.text.size();) {
        size_t end = std::min(reply.text.find('\n', at), reply.text.size());
        bool last = end == reply.text.size();
        lines.push_back(code + (last ? " " : "-") + reply.text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

Outcome runExchange(tcp::Sockets& sockets, const Server& server, Dialogue& dialogue,
                    tcp::Wanted& stop, Transcript* transcript) {
    tcp::Link link(sockets);
    int attempts = 0;
    const std::string where = server.host + ":" + std::to_string(server.port);
    DWORD code = connectWithRetries(link, server, stop, attempts);
    if (code != 0) {
        // The dialogue has seen nothing at this point, so its own outcome would only speak of a
        // missing greeting. The caller must use the returned value to learn why connecting failed.
        Outcome failed{false, kStatusNoConnection,
                       "no connection to " + where + " after " + std::to_string(attempts) +
                           " attempts: " + reasonText(code)};
        tell(transcript, failed.detail);
        return failed;
    }
    tell(transcript, "connected to " + where);
    // Connected: the exchange runs to its end, each wait bounded by the time-out.
    tcp::AlwaysWanted going;
    ReplyReader reader(dialogue.kind());
    char block[kReceiveBlock];
    while (true) {
        Reply reply;
        // One received block can complete several replies. All of them are answered in order
        // before the next receive, since waiting with a reply still queued could stall until the
        // time-out.
        while (reader.next(reply)) {
            if (transcript)
                for (const std::string& line : replyForTranscript(dialogue.kind(), reply))
                    transcript->line("< " + line);
            Step step = dialogue.onReply(reply);
            if (step.action == Step::Action::Finish) {
                link.closeGracefully(going);
                return dialogue.outcome();
            }
            tell(transcript, "> " + sentForTranscript(step.bytes));
            code = link.send(step.bytes.data(), step.bytes.size(), server.timeoutMs, going);
            // onEnded decides what a failed send means: if only QUIT could not be sent, an
            // accepted mail or a completed log-in remains a success.
            if (code != 0) {
                link.abort();
                return dialogue.onEnded("sending failed: " + reasonText(code));
            }
        }
        size_t got = 0;
        code = link.receiveSome(block, sizeof(block), server.timeoutMs, going, got);
        if (code == tcp::kClosedCode) {
            // The reader must learn of the close before it is asked again, because the loop above
            // has already taken every reply that was ready.
            reader.closed();
            if (reader.refused()) {
                link.abort();
                return dialogue.onEnded(reader.refusal());
            }
            while (reader.next(reply)) dialogue.onReply(reply);
            link.close();
            return dialogue.onEnded("the server closed the connection");
        }
        if (code != 0) {
            link.abort();
            return dialogue.onEnded(tcp::waitRanOut(code)
                                        ? "no reply within " +
                                              std::to_string(server.timeoutMs / 1000) + " s"
                                        : reasonText(code));
        }
        // A reply the reader refuses ends the exchange at once, and its refusal text becomes the
        // reason.
        if (!reader.feed(std::string_view(block, got))) {
            link.abort();
            return dialogue.onEnded("reply refused: " + reader.refusal());
        }
    }
}

}  // namespace mailout
