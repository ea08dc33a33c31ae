// The scripted faulty peer: accepts on loopback and serves each connection as an LPD server, a
// RAW printer or an IPP printer with the fault it was given.
#include "fault_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace testing_support {

namespace {

// A data file announced with at least this count (or with 0) runs until the client's FIN.
constexpr unsigned long long kStreamedCount = 100000000000ULL;
// The most one read takes from a socket.
constexpr size_t kChunk = 64 * 1024;
constexpr int kBacklog = 16;
// As an amount to take, this is out of reach in practice, so take() then ends with kEof, kReset or
// kStopped and not with kData. The callers' checks for a cut rely on that.
constexpr uint64_t kUntilEnd = UINT64_MAX;
// The length is spelled out because the byte is a zero: a view made from the literal alone would
// be empty.
const std::string_view kAck("\0", 1);
const std::string_view kRefusal("\1", 1);
constexpr uint16_t kIppPrintJob = 0x0002, kIppGetPrinterAttributes = 0x000B;
constexpr uint16_t kIppSuccessfulOk = 0x0000, kIppClientErrorBadRequest = 0x0400;

// High byte first, the byte order of IPP: 0x0102 goes out as 01 02.
void put16(std::string& out, unsigned v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}

void ippAttribute(std::string& out, int tag, std::string_view name, std::string_view value) {
    out += static_cast<char>(tag);
    put16(out, static_cast<unsigned>(name.size()));
    out += name;
    put16(out, static_cast<unsigned>(value.size()));
    out += value;
}

// Where the document starts in an IPP request body: after its end-of-attributes tag; npos while
// the header is not whole.
size_t ippHeaderEnd(const std::string& body) {
    size_t at = 8;  // version, operation, request id
    while (at < body.size()) {
        auto tag = static_cast<uint8_t>(body[at]);
        if (tag == 0x03) return at + 1;
        if (tag < 0x10) {  // another group's delimiter
            ++at;
            continue;
        }
        // Both length bytes must be inside the body. With 20 bytes and `at` = 18 they would be
        // bytes 19 and 20, and 18 + 3 > 20 reports the header as not whole yet.
        if (at + 3 > body.size()) return std::string::npos;
        size_t nameLength = (static_cast<uint8_t>(body[at + 1]) << 8) | static_cast<uint8_t>(body[at + 2]);
        size_t valueAt = at + 3 + nameLength;
        if (valueAt + 2 > body.size()) return std::string::npos;
        size_t valueLength =
            (static_cast<uint8_t>(body[valueAt]) << 8) | static_cast<uint8_t>(body[valueAt + 1]);
        // Steps to the next tag. With `at` = 9, the name "attributes-charset" (18 bytes) and the
        // value "utf-8" (5 bytes), valueAt is 9 + 3 + 18 = 30 and the next tag is at 30 + 2 + 5 =
        // 37. A value that runs past the end stops the loop and gives npos.
        at = valueAt + 2 + valueLength;
    }
    return std::string::npos;
}

// An HTTP answer carrying an IPP response with `status` to the request `body`; Print-Job's
// success names the job.
std::string ippAnswer(const std::string& body, uint16_t status, unsigned short port) {
    uint16_t operation = 0;
    std::string out;
    put16(out, 0x0101);
    put16(out, status);
    // Bytes 2 and 3 hold the operation, bytes 4 to 7 the request id, which the response has to
    // repeat. A body too short for them gets a zero id and operation 0, and so neither of the
    // groups added below.
    if (body.size() >= 8) {
        operation = static_cast<uint16_t>((static_cast<uint8_t>(body[2]) << 8) |
                                          static_cast<uint8_t>(body[3]));
        out += body.substr(4, 4);
    } else {
        out += std::string(4, '\0');
    }
    // Opens the operation attributes group. IPP wants the charset first and the natural language
    // second, so the order of the next two calls matters.
    out += '\x01';
    ippAttribute(out, 0x47, "attributes-charset", "utf-8");
    ippAttribute(out, 0x48, "attributes-natural-language", "en-us");
    if (status == kIppSuccessfulOk && operation == kIppGetPrinterAttributes) {
        out += '\x04';
        ippAttribute(out, 0x23, "printer-state", std::string("\0\0\0\3", 4));
        ippAttribute(out, 0x22, "printer-is-accepting-jobs", std::string(1, '\1'));
    }
    if (status == kIppSuccessfulOk && operation == kIppPrintJob) {
        out += '\x02';
        ippAttribute(out, 0x45, "job-uri",
                     "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/7");
        ippAttribute(out, 0x21, "job-id", std::string("\0\0\0\7", 4));
        ippAttribute(out, 0x23, "job-state", std::string("\0\0\0\5", 4));
    }
    out += '\x03';
    // The HTTP status is 200 even when `status` is an IPP error: the failure is told inside the
    // IPP body. Content-Length can be computed here because `out` is already whole.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
           std::to_string(out.size()) + "\r\nConnection: close\r\n\r\n" + out;
}

bool startsWithNoCase(const std::string& line, std::string_view prefix) {
    // The size test has to come first, as std::equal reads prefix.size() characters of `line`.
    return line.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), line.begin(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

// Time-out for poll. Rounding up turns 0.4 ms left into 1 ms, where rounding down would give 0 and
// a busy loop. A deadline already past gives 0, since poll takes a negative time-out as no limit.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

// One accepted connection, served on its own thread.
class FaultPeer::Session {
public:
    // Both references lead into the peer. They hold for the whole session because the peer's
    // destructor joins the session threads before its members go away.
    Session(FaultPeer& peer, size_t index, int fd, Fault fault)
        : peer_(peer), options_(peer.options_), index_(index), fd_(fd), fault_(fault) {}

    // Serves the one connection from start to end. The role functions may close the socket
    // themselves or return with it open; closing sets fd_ to -1, which is how the last line knows
    // whether there is anything left to close.
    void run() {
        if (options_.role == PeerRole::kLpd) {
            serveLpd();
        } else if (options_.role == PeerRole::kIpp) {
            serveIpp();
        } else {
            serveRaw();
        }
        if (fd_ >= 0) closeSocket();
    }

private:
    // How a reading step ended: the bytes came, the client sent its FIN, the read failed, or the
    // peer is being destroyed.
    enum class Got { kData, kEof, kReset, kStopped };

    // A raw connection has no framing and no answers: the stream itself is the document and the
    // client's FIN is its end. A refusal can therefore be shown just by closing before the data or
    // resetting after it.
    void serveRaw() {
        switch (fault_) {
            case Fault::kRefuse:
            case Fault::kCloseAtOnce:
                return closeSocket();
            case Fault::kResetAtOnce:
                return resetSocket();
            case Fault::kStall:
            case Fault::kSilent:
                return holdUnread();
            case Fault::kGarbage:
                if (!send("garbage\n")) return closeSocket();
                break;
            default:
                break;
        }
        bool cut = fault_ == Fault::kResetInData || fault_ == Fault::kStallInData;
        Got got = take(cut ? options_.resetAfter : kUntilEnd, [](std::string_view) {});
        // kData here means that resetAfter bytes have come. A client that ends earlier gives kEof
        // and is closed like a connection without fault.
        if (cut && got == Got::kData) return cutData();
        if (got != Got::kEof) return closeSocket();
        switch (fault_) {
            case Fault::kResetAfterData:
            case Fault::kRefuseAfterData:
                return resetSocket();
            case Fault::kTrickleAfterEnd:
                return trickle();
            case Fault::kLateFinalAck:
                // The result is not needed, as there is no answer to hold back. If the client
                // resets meanwhile, sawReset_ carries that into closeSocket().
                pause(options_.lateBy);
                return closeSocket();
            default:
                return closeSocket();
        }
    }

    // Reads the command line with the queue, then subcommands until the job or the connection is
    // over. Control and data file may come in either order; haveControl and haveData tell which
    // have arrived, so that the answer to the second one is marked as the job's final answer.
    void serveLpd() {
        if (endedAtOnce()) return;
        std::string line;
        if (readLine(line) != Got::kData) return closeSocket();
        update([&](Entry& e) { e.record.queue = operandOf(line); });
        switch (fault_) {
            case Fault::kRefuse:
                send(kRefusal);
                return closeSocket();
            case Fault::kGarbage:
                send("garbage\n");
                return closeSocket();
            case Fault::kSilent:
                return holdReading();
            default:
                break;
        }
        if (!send(kAck)) return closeSocket();
        bool haveControl = false, haveData = false;
        for (;;) {
            if (readLine(line) != Got::kData) return closeSocket();
            char kind = line.empty() ? '\0' : line[0];
            std::string operand = operandOf(line);
            // The number ends at the first other character: "\002120 cfA001host" has the kind
            // '\2', the operand "120 cfA001host" and the count 120. A line without digits gives 0.
            unsigned long long count = std::strtoull(operand.c_str(), nullptr, 10);
            if (kind == '\2') {
                if (!send(kAck)) return closeSocket();
                Got got = take(count, [&](std::string_view piece) {
                    update([&](Entry& e) { e.record.control.append(piece); });
                });
                // One terminator byte follows the counted bytes. It has to be consumed here, or
                // the next readLine() would find it in front of the following subcommand.
                if (got == Got::kData) got = take(1, [](std::string_view) {});
                if (got != Got::kData) return closeSocket();
                haveControl = true;
                if (!answerFile(kAck, haveData)) return closeSocket();
            } else if (kind == '\3') {
                update([&](Entry& e) {
                    // "125 dfA001host" is recorded as "125"; without a space the whole operand is
                    // kept.
                    e.record.announcedCount = operand.substr(0, operand.find(' '));
                });
                if (!send(kAck)) return closeSocket();
                haveData = true;
                // With no usable count, the client's FIN is the end of the file. Nothing can
                // follow it on this connection, so the loop is left for good and a control file
                // has to come earlier.
                if (count == 0 || count >= kStreamedCount) return serveStreamedData();
                if (!serveCountedData(count, haveControl)) return;
            } else {
                // Anything else (such as the abort-job subcommand) is acked and otherwise ignored.
                if (!send(kAck)) return closeSocket();
                continue;
            }
            // Trickling waits for both files, so the client has its acks for the whole job before
            // the extra bytes start.
            if (haveControl && haveData && fault_ == Fault::kTrickleAfterEnd) return trickle();
        }
    }

    // One HTTP request, its body decoded as its framing says.
    struct HttpBody {
        bool chunked = false;
        uint64_t left = 0;       // sized: bytes still to come; chunked: of the current chunk
        bool chunkEnds = false;  // chunked: the CRLF after a chunk's data is still to come
        bool done = false;       // the body ended as its framing says
    };

    // Reads the HTTP header, then just enough of the body to learn the operation, since the faults
    // below are meant for Print-Job. The body is decoded into body_ step by step, and `framing`
    // keeps the position between the calls of readBody().
    void serveIpp() {
        if (endedAtOnce()) return;
        HttpBody framing;
        bool framed = false;
        for (std::string line;;) {
            if (readLine(line) != Got::kData) return closeSocket();
            // readLine() cuts at the line feed and leaves the carriage return, so the blank line
            // that ends the header arrives as "\r".
            if (line.empty() || line == "\r") break;
            if (startsWithNoCase(line, "Content-Length:")) {
                // 15 is the length of "Content-Length:"; strtoull skips the blanks after it.
                framing.left = std::strtoull(line.c_str() + 15, nullptr, 10);
                framed = true;
            } else if (startsWithNoCase(line, "Transfer-Encoding:") &&
                       line.find("chunked") != std::string::npos) {
                framing.chunked = framed = true;
            }
        }
        // Without a length or chunks the end of the body could not be told from a pause.
        if (!framed) return closeSocket();
        // The operation sits in the body's first bytes.
        Got got = readBody(framing, 8);
        if (got != Got::kData) return closeSocket();
        // readBody() also returns kData when the body ends early, so the size must be checked
        // before these bytes are read.
        uint16_t operation = body_.size() >= 4 ? static_cast<uint16_t>(
                                                     (static_cast<uint8_t>(body_[2]) << 8) |
                                                     static_cast<uint8_t>(body_[3]))
                                               : 0;
        update([&](Entry& e) { e.record.ippOperation = operation; });
        if (operation != kIppPrintJob) {
            // Other operations, such as a query of the printer's attributes, are answered normally
            // whatever the fault, so a client that asks before printing still gets as far as
            // Print-Job.
            if (readBody(framing, kUntilEnd) == Got::kData && framing.done)
                send(ippAnswer(body_, kIppSuccessfulOk, peer_.port_));
            return closeSocket();
        }
        switch (fault_) {
            case Fault::kRefuse:
                send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return closeSocket();
            case Fault::kGarbage:
                send("garbage\n");
                return closeSocket();
            default:
                break;
        }
        bool cut = fault_ == Fault::kResetInData || fault_ == Fault::kStallInData;
        // The limit counts the decoded body from its start, IPP attributes and the bytes already
        // read included. It is a total, not a further amount.
        got = readBody(framing, cut ? options_.resetAfter : kUntilEnd);
        size_t documentAt = ippHeaderEnd(body_);
        // Recorded even when the body is cut short, so a test can see the part that came. While
        // the IPP header is not whole there is no document yet, and the data stays empty.
        update([&](Entry& e) {
            e.record.data = documentAt == std::string::npos ? "" : body_.substr(documentAt);
            e.record.dataComplete = framing.done;
        });
        // A body of exactly resetAfter bytes is still cut: readBody() stops at the limit before
        // the further round that would set `done`. A shorter body ends with `done` set and is
        // answered below.
        if (cut && got == Got::kData && !framing.done) return cutData();
        if (got != Got::kData || !framing.done) return closeSocket();
        switch (fault_) {
            case Fault::kResetAfterData:
                return resetSocket();
            case Fault::kRefuseAfterData:
                answerPrintJob(kIppClientErrorBadRequest);
                return closeSocket();
            case Fault::kSilent:
                return holdReading();
            case Fault::kLateFinalAck:
                if (pause(options_.lateBy))
                    answerPrintJob(kIppSuccessfulOk);
                return closeSocket();
            case Fault::kTrickleAfterEnd:
                answerPrintJob(kIppSuccessfulOk);
                return trickle();
            case Fault::kTrickleAnswer:
                // This way round answerFile() leaves finalAnswerSent false, so if the client
                // resets during the slow answer, wholeDocuments() does not count the document.
                return trickle(ippAnswer(body_, kIppSuccessfulOk, peer_.port_));
            default:
                answerPrintJob(kIppSuccessfulOk);
                return closeSocket();
        }
    }

    // Decodes the request's body into body_ until it holds `until` bytes or the body ends.
    Got readBody(HttpBody& framing, uint64_t until) {
        auto keep = [&](std::string_view piece) { body_.append(piece); };
        while (!framing.done && body_.size() < until) {
            // At the start of a chunk. For "5\r\nhello\r\n0\r\n\r\n" the first round reads the
            // size 5 and takes "hello"; the second reads the rest of that line, then the size 0,
            // then the blank line, and sets `done`.
            if (framing.chunked && framing.left == 0) {
                std::string line;
                // The line end after a chunk's data is put off until the next chunk is wanted, so
                // that reaching `until` at the end of a chunk returns without waiting for more
                // from the client.
                if (framing.chunkEnds) {
                    if (Got got = readLine(line); got != Got::kData) return got;
                    framing.chunkEnds = false;
                }
                if (Got got = readLine(line); got != Got::kData) return got;
                // Chunk sizes are hexadecimal: "1a\r" gives 26, the parse ending at the carriage
                // return.
                framing.left = std::strtoull(line.c_str(), nullptr, 16);
                if (framing.left == 0) {
                    if (Got got = readLine(line); got != Got::kData) return got;  // no trailer
                    framing.done = true;
                    break;
                }
            }
            if (!framing.chunked && framing.left == 0) {
                framing.done = true;
                break;
            }
            // Bounded by the current chunk or body and by `until`, so the subtraction below cannot
            // go under zero. With 100 bytes left, 40 decoded and `until` = 64, it takes 24.
            uint64_t want = std::min<uint64_t>(framing.left, until - body_.size());
            if (Got got = take(want, keep); got != Got::kData) return got;
            framing.left -= want;
            if (framing.chunked && framing.left == 0) framing.chunkEnds = true;
        }
        return Got::kData;
    }

    // Print-Job's final answer with `status`.
    bool answerPrintJob(uint16_t status) {
        return answerFile(ippAnswer(body_, status, peer_.port_), true);
    }

    // The faults that happen before anything is read (LPD and IPP); true when one did.
    bool endedAtOnce() {
        switch (fault_) {
            case Fault::kCloseAtOnce:
                closeSocket();
                return true;
            case Fault::kResetAtOnce:
                resetSocket();
                return true;
            case Fault::kStall:
                holdUnread();
                return true;
            default:
                return false;
        }
    }

    // The document stops at `resetAfter` bytes: the peer resets, or stops reading.
    void cutData() {
        if (fault_ == Fault::kStallInData) return holdUnread();
        resetSocket();
    }

    // Takes a counted data file and its trailing 0x00, then answers it; false when the connection
    // is over (the socket is reset, or left for run() to close).
    bool serveCountedData(unsigned long long count, bool haveControl) {
        // A file shorter than resetAfter is served whole: with resetAfter 4096, a count of 100 is
        // not cut, while a count of 4096 is.
        bool cut = (fault_ == Fault::kResetInData || fault_ == Fault::kStallInData) &&
                   count >= options_.resetAfter;
        Got got = takeData(cut ? options_.resetAfter : count);
        if (cut && got == Got::kData) {
            cutData();
            return false;
        }
        // Starts as non-zero, so that dataComplete depends on a zero byte that really came.
        char terminator = '\1';
        if (got == Got::kData) got = take(1, [&](std::string_view b) { terminator = b[0]; });
        if (got != Got::kData) return false;
        if (terminator == '\0') update([](Entry& e) { e.record.dataComplete = true; });
        switch (fault_) {
            case Fault::kResetAfterData:
                resetSocket();
                return false;
            case Fault::kRefuseAfterData:
                return answerFile(kRefusal, haveControl);
            case Fault::kLateFinalAck:
                // When the pause is cut short the ack is not sent, and false leaves the socket for
                // run() to close.
                return pause(options_.lateBy) && answerFile(kAck, haveControl);
            default:
                return answerFile(kAck, haveControl);
        }
    }

    // Takes a streamed data file up to the client's FIN, answers its end and lets go of the socket.
    void serveStreamedData() {
        bool cut = fault_ == Fault::kResetInData || fault_ == Fault::kStallInData;
        Got got = takeData(cut ? options_.resetAfter : kUntilEnd);
        // Without a cut the amount is kUntilEnd, so kData can only mean that the limit was
        // reached.
        if (got == Got::kData) return cutData();
        if (got != Got::kEof) return closeSocket();
        update([](Entry& e) { e.record.dataComplete = true; });
        switch (fault_) {
            case Fault::kResetAfterData:
                return resetSocket();
            case Fault::kRefuseAfterData:
                answerFile(kRefusal, true);
                return closeSocket();
            case Fault::kLateFinalAck:
                if (pause(options_.lateBy)) answerFile(kAck, true);
                return closeSocket();
            case Fault::kTrickleAfterEnd:
                answerFile(kAck, true);
                return trickle();
            default:
                if (options_.streamedAckAfterEof) {
                    answerFile(kAck, true);
                } else {
                    // No ack is wanted here, and closing is all the client gets. The flag is set
                    // by hand because answerFile(), which normally sets it, is not called.
                    update([](Entry& e) { e.finalAnswerSent = true; });
                }
                return closeSocket();
        }
    }

    // Sends the answer to a file; `last` marks it as the job's final answer.
    bool answerFile(std::string_view answer, bool last) {
        // The flag is set before the bytes go out. A client may reset as soon as it has the
        // answer, and with the order turned round a test could find that reset recorded while the
        // answer still looked unsent.
        if (last) update([](Entry& e) { e.finalAnswerSent = true; });
        return send(answer);
    }

    Got takeData(uint64_t want) {
        return take(want, [&](std::string_view piece) {
            update([&](Entry& e) { e.record.data.append(piece); });
        });
    }

    // The test for an empty line is needed because substr(1) on an empty string throws.
    static std::string operandOf(const std::string& line) {
        return line.empty() ? line : line.substr(1);
    }

    // Reading. Every byte read from the socket is recorded on the way in.

    // Reads at most `most` more bytes into the buffer, waiting until some come, the connection
    // ends or the peer is destroyed.
    Got fill(size_t most) {
        // The end of reading sticks: after a FIN or a reset, later calls report the same without
        // touching the socket. kStopped need not be stored, as stop_ stays readable.
        if (readEnd_ != Got::kData) return readEnd_;
        char chunk[kChunk];
        for (;;) {
            pollfd fds[] = {{fd_, POLLIN, 0}, {peer_.stop_, POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);  // until the client acts or the peer is destroyed
            if (ready < 0 && errno == EINTR) continue;
            // The stop signal is looked at before the data, so a client that keeps sending cannot
            // hold up the peer's destruction.
            if (ready < 0 || fds[1].revents != 0) return Got::kStopped;
            ssize_t n = ::read(fd_, chunk, std::min(most, sizeof chunk));
            if (n > 0) {
                buffer_.append(chunk, static_cast<size_t>(n));
                update([&](Entry& e) { e.record.bytes.append(chunk, static_cast<size_t>(n)); });
                // The wait grows with the bytes just read: 65536 bytes at 32768 per second take
                // 2000 ms. It polls stop_ alone, so destroying the peer ends it early.
                if (options_.bytesPerSecond) {
                    // A slow printer takes its time over each chunk, unless it is destroyed.
                    pollfd stop{peer_.stop_, POLLIN, 0};
                    ::poll(&stop, 1,
                           static_cast<int>(static_cast<uint64_t>(n) * 1000 /
                                            options_.bytesPerSecond));
                }
                return Got::kData;
            }
            if (n == 0) {
                sawFin_ = true;
                return readEnd_ = Got::kEof;
            }
            if (errno == EINTR || errno == EAGAIN) continue;
            sawReset_ = true;
            return readEnd_ = Got::kReset;
        }
    }

    // Takes whatever has come, so bytes after the line may end up in buffer_, where the next
    // readLine() or take() finds them first. The line is returned without its '\n'; if the
    // connection ends before one comes, `line` is left as it was.
    Got readLine(std::string& line) {
        for (;;) {
            size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return Got::kData;
            }
            Got got = fill(kChunk);
            if (got != Got::kData) return got;
        }
    }

    // Takes `want` bytes (kUntilEnd: up to the end), handing each piece to `sink`. Never reads
    // past them from the socket.
    template <typename Sink>
    Got take(uint64_t want, Sink sink) {
        while (want > 0) {
            if (buffer_.empty()) {
                // Asking for no more than is still wanted leaves the rest in the kernel's buffer.
                // That is what lets a stalled client run into a full window after a cut.
                Got got = fill(static_cast<size_t>(std::min<uint64_t>(want, kChunk)));
                if (got != Got::kData) return got;
            }
            size_t n = static_cast<size_t>(std::min<uint64_t>(want, buffer_.size()));
            sink(std::string_view(buffer_.data(), n));
            buffer_.erase(0, n);
            want -= n;
        }
        return Got::kData;
    }

    // Writing and waiting.

    // Writes all of `bytes`, waiting for room until the peer is destroyed; false when the client
    // is gone (or the peer stops).
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns the SIGPIPE of a closed connection into an error return, which
            // would otherwise end the test process. MSG_DONTWAIT moves the waiting to the poll
            // below, which also watches stop_; a blocking send could not be woken by the
            // destructor.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                sawReset_ = true;
                return false;
            }
            pollfd fds[] = {{fd_, POLLOUT, 0}, {peer_.stop_, POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);  // until there is room or the peer is destroyed
            if ((ready < 0 && errno != EINTR) || fds[1].revents != 0) return false;
        }
        return true;
    }

    // Lets `duration` pass without reading; false when the client reset the connection or the
    // peer is destroyed first.
    bool pause(std::chrono::milliseconds duration) {
        auto deadline = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < deadline) {
            // No events are asked for on the client's socket, yet poll still reports POLLERR and
            // POLLHUP. Data or a lone FIN therefore does not end the pause, while a reset does.
            pollfd fds[] = {{fd_, 0, 0}, {peer_.stop_, POLLIN, 0}};
            int ready = ::poll(fds, 2, millisecondsUntil(deadline));
            if (ready < 0 && errno != EINTR) return false;
            if (fds[1].revents != 0) return false;
            if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
                sawReset_ = true;
                return false;
            }
        }
        return true;
    }

    // Writes one byte every trickleInterval until the client is gone or the peer is destroyed:
    // those of `text`, then 'x's; whatever still comes is read and dropped.
    void trickle(const std::string& text = {}) {
        size_t written = 0;
        // A FIN seen before the trickle is recorded now. The first decision stands, so a client
        // that later resets because of the unwanted bytes still counts as having closed normally.
        if (sawFin_) decide(ConnectionEnd::kClosedNormally);
        auto next = std::chrono::steady_clock::now() + options_.trickleInterval;
        for (;;) {
            bool reading = readEnd_ == Got::kData;
            // After a FIN the socket would be readable without end and the loop would spin, so
            // POLLIN is dropped once reading is over and just errors and hang-ups are watched.
            pollfd fds[] = {{fd_, static_cast<short>(reading ? POLLIN : 0), 0},
                            {peer_.stop_, POLLIN, 0}};
            int ready = ::poll(fds, 2, millisecondsUntil(next));
            if (ready < 0 && errno != EINTR) break;
            if (fds[1].revents != 0) break;
            if (reading && fds[0].revents != 0) {
                Got got = fill(kChunk);
                // fill() has already put the bytes in the record; clearing keeps buffer_ from
                // growing during a long trickle.
                buffer_.clear();
                if (got == Got::kEof) decide(ConnectionEnd::kClosedNormally);
                if (got == Got::kReset) decide(ConnectionEnd::kReset);
                if (got == Got::kReset || got == Got::kStopped) break;
            } else if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
                break;  // the client is gone after its FIN
            }
            if (std::chrono::steady_clock::now() >= next) {
                // With the text "ab" the client gets 'a', 'b', then 'x' after 'x', one per
                // interval.
                const char* nextByte = written < text.size() ? &text[written] : "x";
                ssize_t n = ::send(fd_, nextByte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                // A full socket buffer is not an end: the byte is not counted in `written` and is
                // tried again at the next interval.
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
                if (n == 1) ++written;
                // Counted from the planned time and not from now, so small delays do not add up.
                next += options_.trickleInterval;
            }
        }
        closeSocket();
    }

    // Holds the socket without reading until the peer is destroyed, recording the client's reset,
    // or its FIN once that gets through.
    void holdUnread() {
        // POLLRDHUP reports the client's FIN without any of the data before it being read. With
        // POLLIN the unread data would wake the loop again and again.
        pollfd fds[] = {{fd_, POLLRDHUP, 0}, {peer_.stop_, POLLIN, 0}};
        for (;;) {
            int ready = ::poll(fds, 2, -1);  // until the client ends or the peer is destroyed
            if (ready < 0 && errno != EINTR) break;
            if (fds[1].revents != 0) break;
            short seen = fds[0].revents;
            // Tested before POLLRDHUP, because a reset raises that flag too and would pass for a
            // normal close.
            if ((seen & (POLLERR | POLLHUP)) != 0) {
                decide(ConnectionEnd::kReset);
                // poll skips negative descriptors, so an end already recorded does not wake the
                // loop again. fd_ itself stays open until stop_ fires.
                fds[0].fd = -1;
            } else if ((seen & POLLRDHUP) != 0) {
                decide(ConnectionEnd::kClosedNormally);
                fds[0].fd = -1;
            }
        }
        closeSocket();
    }

    // Reads and drops everything until the client ends the connection, then holds the socket
    // until the peer is destroyed.
    void holdReading() {
        Got got;
        while ((got = fill(kChunk)) == Got::kData) buffer_.clear();
        // Recorded before the wait, so that waitForEnded() can return while the socket is still
        // held.
        if (got == Got::kEof) decide(ConnectionEnd::kClosedNormally);
        if (got == Got::kReset) decide(ConnectionEnd::kReset);
        if (got != Got::kStopped) waitForStop();
        closeSocket();
    }

    void waitForStop() {
        pollfd stop{peer_.stop_, POLLIN, 0};
        while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
            // interrupted: keep waiting until the peer is destroyed
        }
    }

    // Letting go of the socket.

    void closeSocket() {
        // A reset outranks a FIN, and with neither seen it was the peer that ended the connection.
        // The outcome is recorded before the socket closes, so a client that notices the close
        // finds it already there. An earlier decision, such as one made while trickling, is kept.
        decide(sawReset_ ? ConnectionEnd::kReset
               : sawFin_ ? ConnectionEnd::kClosedNormally
                         : ConnectionEnd::kPeerClosed);
        ::shutdown(fd_, SHUT_WR);
        ::close(fd_);
        fd_ = -1;
    }

    void resetSocket() {
        decide(sawReset_ ? ConnectionEnd::kReset : ConnectionEnd::kPeerReset);
        // Lingering with a time of zero makes close() drop unsent data and send a reset instead of
        // a FIN.
        linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd_);
        fd_ = -1;
    }

    // Records how the connection ended; the first decision stands.
    void decide(ConnectionEnd end) {
        std::lock_guard guard(peer_.lock_);
        PeerConnection& record = peer_.entries_[index_].record;
        // The test and the change happen under one lock, and waiters are woken once per
        // connection, when it leaves kOpen.
        if (record.end != ConnectionEnd::kOpen) return;
        record.end = end;
        peer_.changed_.notify_all();
    }

    template <typename Change>
    void update(Change change) {
        // The entry is looked up anew under the lock each time, because acceptLoop() may be adding
        // entries meanwhile. Nobody is notified: the waits depend on the number of entries and on
        // record.end, which decide() sets.
        std::lock_guard guard(peer_.lock_);
        change(peer_.entries_[index_]);
    }

    FaultPeer& peer_;
    const FaultPeerOptions& options_;
    size_t index_;
    int fd_;
    Fault fault_;
    std::string buffer_;        // read from the socket, not yet taken
    std::string body_;          // IPP: the request's body, decoded
    Got readEnd_ = Got::kData;  // how reading ended, once it did
    bool sawFin_ = false;
    bool sawReset_ = false;
};

FaultPeer::FaultPeer(FaultPeerOptions options) : options_(options) {
    auto fail = [this](const char* what) {
        // Saved first, as the close() calls may change errno before it is reported.
        int error = errno;
        if (listen_ >= 0) ::close(listen_);
        if (stop_ >= 0) ::close(stop_);
        throw std::system_error(error, std::generic_category(), std::string("fault peer: ") + what);
    };
    // One descriptor stops every thread. It is written once, by the destructor, and not read back,
    // so it stays readable for each poll that includes it.
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) fail("eventfd");
    int family = options_.ipv6 ? AF_INET6 : AF_INET;
    // Non-blocking, because a client can vanish between poll and accept. accept4 then returns
    // EAGAIN instead of blocking where stop_ would go unnoticed.
    listen_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_ < 0) fail("socket");
    int on = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length;
    if (options_.ipv6) {
        ::setsockopt(listen_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(options_.port);
        in6.sin6_addr = in6addr_loopback;
        length = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(address);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(options_.port);
        in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof in4;
    }
    auto* any = reinterpret_cast<sockaddr*>(&address);
    if (::bind(listen_, any, length) != 0) fail("bind");
    if (::listen(listen_, kBacklog) != 0) fail("listen");
    // With port 0 the kernel picks a free one, so the real number has to be asked for after bind.
    if (::getsockname(listen_, any, &length) != 0) fail("getsockname");
    port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                : reinterpret_cast<sockaddr_in&>(address).sin_port);
    // Started last: the steps above can throw, and the thread uses the descriptors and options
    // they set up.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultPeer::~FaultPeer() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    // The acceptor goes first, as it is the thread that adds to sessions_; once it has ended, the
    // list can be walked without the lock. The descriptors are closed after the joins because the
    // threads poll them.
    acceptor_.join();
    for (std::thread& session : sessions_) session.join();
    ::close(listen_);
    ::close(stop_);
}

void FaultPeer::acceptLoop() {
    for (;;) {
        pollfd fds[] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);  // until a client connects or the peer is destroyed
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[1].revents != 0) return;
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors concern one attempt or one connection, so the listener goes on. Any
            // other ends the loop, and later clients are not served.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ||
                errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        // The acks are single bytes; without this they could be held back to be sent together with
        // later data.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Held from the new entry to the notification, so the session's first update() waits until
        // its entry and thread are in place, and a test woken by the count sees both.
        std::lock_guard guard(lock_);
        size_t index = entries_.size();
        entries_.emplace_back();
        // With faultyConnections = 2, connections 0 and 1 get the fault and number 2 onwards none;
        // a negative value gives it to all of them.
        bool faulty = options_.faultyConnections < 0 ||
                      index < static_cast<size_t>(options_.faultyConnections);
        Fault fault = faulty ? options_.fault : Fault::kNone;
        sessions_.emplace_back(
            [this, index, fd, fault] { Session(*this, index, fd, fault).run(); });
        changed_.notify_all();
    }
}

bool FaultPeer::waitForAccepted(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return entries_.size() >= count; });
}

// Returns copies made under the lock, so a test can look at them while the sessions go on writing.
std::vector<PeerConnection> FaultPeer::connections() {
    std::lock_guard guard(lock_);
    std::vector<PeerConnection> records;
    for (const Entry& entry : entries_) records.push_back(entry.record);
    return records;
}

// Counts the ended connections in whatever order they ended. One whose socket is still held counts
// too, once decide() has recorded the client's end.
bool FaultPeer::waitForEnded(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] {
        return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [](auto& e) {
                   return e.record.end != ConnectionEnd::kOpen;
               })) >= count;
    });
}

// Lists the documents that count as delivered, in the order their connections were accepted. A raw
// one needs the client's normal close, its sole mark of completeness. The others need the complete
// data, and are left out when the client reset before the final answer was marked as sent; a reset
// after that does not undo the job.
std::vector<std::string> FaultPeer::wholeDocuments() {
    std::lock_guard guard(lock_);
    std::vector<std::string> documents;
    for (const Entry& entry : entries_) {
        const PeerConnection& record = entry.record;
        if (options_.role == PeerRole::kRaw) {
            if (record.end == ConnectionEnd::kClosedNormally) documents.push_back(record.bytes);
        } else if (record.dataComplete &&
                   !(record.end == ConnectionEnd::kReset && !entry.finalAnswerSent)) {
            documents.push_back(record.data);
        }
    }
    return documents;
}

}  // namespace testing_support
