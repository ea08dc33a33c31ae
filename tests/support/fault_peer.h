// A scripted loopback TCP peer for tests: an LPD server, a RAW printer or an IPP printer that
// misbehaves on purpose.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// kIpp: one HTTP request per connection, answered with "Connection: close". Get-Printer-Attributes
// is answered as an idle printer that takes jobs, Cancel-Job and Get-Job-Attributes with
// successful-ok; the faults below that speak of the document or of its answer apply to Print-Job,
// the others (at once, kStall) to every connection.
enum class PeerRole { kLpd, kRaw, kIpp };

// What the peer does to a connection. "Close normally" means a FIN: the peer shuts down its
// sending side before it closes, so the client reads the end even when the peer left bytes unread
// (a reset may follow the FIN then, as the kernel answers unread data).
enum class Fault {
    // A good peer. LPD: acks every command, subcommand and counted file with 0x00; a streamed data
    // file is answered after the client's FIN (see streamedAckAfterEof), then the peer closes.
    // RAW: reads until the client's FIN, then closes. IPP: reads the request's whole body and
    // answers successful-ok with the job's URI.
    kNone,
    // LPD: answers the receive-job command with 0x01 and closes normally. RAW: as kCloseAtOnce.
    // IPP: answers Print-Job's head at once with HTTP 403 and closes normally.
    kRefuse,
    // LPD: answers the receive-job command with "garbage\n" and closes normally. RAW: writes
    // "garbage\n" at once, then behaves as kNone. IPP: answers Print-Job's head at once with
    // "garbage\n" (no HTTP at all) and closes normally.
    kGarbage,
    // Accepts, then closes normally without reading anything.
    kCloseAtOnce,
    // Accepts, then resets (SO_LINGER {1, 0} and close) without reading anything.
    kResetAtOnce,
    // Reads normally but resets once `resetAfter` bytes of the data file (LPD) or of the stream
    // (RAW) were taken; exactly that many reach PeerConnection::data (LPD) or ::bytes (RAW). A
    // shorter document is served as with kNone.
    kResetInData,
    // Reads normally but stops reading once `resetAfter` bytes of the data file (LPD) or of the
    // stream (RAW) were taken, and holds the connection as kStall does.
    kStallInData,
    // Reads the whole document (LPD: a counted data file with its trailing 0x00, or a streamed one
    // up to the client's FIN; RAW: up to the client's FIN), then resets instead of answering or
    // closing.
    kResetAfterData,
    // Accepts and never reads, so the client's sends fill the buffers and block. Holds the socket
    // until the peer is destroyed; the client's reset is still recorded (and its FIN, once it
    // fits).
    kStall,
    // LPD: reads the receive-job command and never answers; keeps reading and discarding, and never
    // closes, not even after the client's FIN. RAW: as kStall. IPP: reads Print-Job whole and
    // never answers; holds the socket as LPD does.
    kSilent,
    // Reads the whole document and answers it normally (LPD: including the final ack), then,
    // instead of closing, writes one 'x' every `trickleInterval` until the client is gone or the
    // peer is destroyed. LPD: for a counted job the trickle starts after the job's last ack.
    kTrickleAfterEnd,
    // LPD: acks everything but answers the end of the data file with 0x01 (a counted file: after
    // its trailing 0x00, then goes on serving; a streamed file: after the client's FIN, then
    // closes). RAW: as kResetAfterData. IPP: answers the whole Print-Job with the IPP status
    // client-error-bad-request.
    kRefuseAfterData,
    // LPD: acks everything, but the answer to the end of the data file comes only after `lateBy`.
    // RAW: reads up to the client's FIN, waits `lateBy`, then closes. A client reset during the
    // wait ends the connection at once.
    kLateFinalAck,
    // IPP: reads Print-Job whole, then sends its answer one byte every `trickleInterval` (and 'x'
    // after it) until the client is gone. LPD and RAW: as kNone.
    kTrickleAnswer,
};

struct FaultPeerOptions {
    PeerRole role = PeerRole::kRaw;
    Fault fault = Fault::kNone;
    // How many connections, in accept order, get the fault (-1: all); the others get kNone.
    int faultyConnections = -1;
    // Listen on ::1 only (IPV6_V6ONLY) instead of 127.0.0.1.
    bool ipv6 = false;
    // 0: any free port.
    unsigned short port = 0;
    size_t resetAfter = 50000;
    std::chrono::milliseconds trickleInterval{5000};
    std::chrono::milliseconds lateBy{3000};
    // LPD, a streamed data file served without fault: after the client's FIN, answer 0x00 and
    // close (false: close without an answer).
    bool streamedAckAfterEof = true;
    // A slow printer: at most this many bytes a second are read (0: as fast as they come).
    size_t bytesPerSecond = 0;
};

// How a connection ended, as the peer saw it.
enum class ConnectionEnd {
    kOpen,
    kClosedNormally,  // the client's FIN (read() returned 0) came before the peer closed
    kReset,           // the client reset the connection (ECONNRESET) before the peer closed
    kPeerReset,       // the peer reset it (even after the client's FIN)
    kPeerClosed,      // the peer closed it before the client's FIN
};
// The end is decided when the peer lets go of the socket. A socket the peer holds on purpose
// (kStall, kSilent, kTrickleAfterEnd) ends with the first FIN or reset that comes from the client
// (kTrickleAfterEnd: a client that already sent its FIN ends as kClosedNormally at once); one still
// held when the peer is destroyed ends as kPeerClosed.

struct PeerConnection {
    std::string bytes;  // every byte received, in order: the raw wire
    ConnectionEnd end = ConnectionEnd::kOpen;
    // LPD only, parsed from the wire.
    std::string queue;           // the operand of the receive-job command
    std::string control;         // the control file's text, without its 0x00
    std::string data;            // the data file as the peer took it, without a counted file's 0x00
    std::string announcedCount;  // the count that announced the data file, as sent
    // Counted: all the announced bytes and a 0x00 arrived; streamed (a count of 0 or at least
    // 100000000000): the data ended with the client's FIN, not with a reset.
    bool dataComplete = false;
    // IPP only: the request's operation code; `data` is the document after its IPP header, and
    // dataComplete says that the body ended as its framing says (Content-Length, last chunk).
    uint16_t ippOperation = 0;
};

// A loopback TCP server that serves each connection on a thread of its own as told by the
// options. Every wait inside it ends at the latest when the peer is destroyed.
class FaultPeer {
public:
    // Throws std::system_error when it cannot listen.
    explicit FaultPeer(FaultPeerOptions options);
    // Stops accepting, closes the held sockets and joins every thread.
    ~FaultPeer();
    FaultPeer(const FaultPeer&) = delete;
    FaultPeer& operator=(const FaultPeer&) = delete;

    unsigned short port() const { return port_; }
    // A snapshot of every connection so far, in accept order.
    std::vector<PeerConnection> connections();
    // Waits until `count` connections were accepted; false when `timeout` passed.
    bool waitForAccepted(size_t count, std::chrono::milliseconds timeout);
    // Waits until `count` connections have ended (end != kOpen); false when `timeout` passed.
    bool waitForEnded(size_t count, std::chrono::milliseconds timeout);
    // The documents received whole, in accept order.
    // RAW: the bytes of each connection that ended as kClosedNormally; a connection reset by either
    // side never counts.
    // LPD: the data of each connection with dataComplete, unless the client reset the connection
    // before the peer sent the last answer of the job: the answer to the later of the two files of
    // a counted job (so a counted data file without a control file counts only while the client
    // does not reset), or the answer after a streamed data file's end (with streamedAckAfterEof
    // false: that end itself). A connection still open counts as soon as its data is complete, and
    // a reset after that answer does not take the document back. What the answer said does not
    // matter either: a data file refused by kRefuseAfterData, or followed by the peer's own reset
    // (kResetAfterData), counts.
    std::vector<std::string> wholeDocuments();

private:
    class Session;
    struct Entry {
        PeerConnection record;
        bool finalAnswerSent = false;
    };
    void acceptLoop();

    FaultPeerOptions options_;
    int listen_ = -1;
    int stop_ = -1;  // an eventfd, readable once the peer is being destroyed
    unsigned short port_ = 0;
    std::thread acceptor_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    std::vector<std::thread> sessions_;
};

}  // namespace testing_support
