// Checks the faulty test peer the way a client meets it, over plain sockets.
#include "fault_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "needs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::ConnectionEnd;
using testing_support::Fault;
using testing_support::FaultPeer;
using testing_support::FaultPeerOptions;
using testing_support::PeerConnection;
using testing_support::PeerRole;
using Clock = std::chrono::steady_clock;

// The longest any awaited event may take before the check counts as failed.
constexpr std::chrono::milliseconds kEventLimit = 5s;
// How long a client listens to be sure that nothing comes.
constexpr std::chrono::milliseconds kQuietSpell = 300ms;
// The peer's trickle interval and late-answer delay in these tests.
constexpr std::chrono::milliseconds kDelay = 200ms;
// Far below the 100000 bytes of kDocument, so a fault that counts taken bytes strikes in the
// middle of the document.
constexpr size_t kResetAfter = 1000;
// The most a client pushes into a peer that does not read before it gives up on blocking.
constexpr size_t kMostBuffered = 256u << 20;

// Built from a count and a character, because a string made from the literal "\0" would be empty.
const std::string kAck(1, '\0');
const std::string kRefusal(1, '\1');
// Above the 100000000000 from which the peer takes a data file as streamed, so the client's FIN
// ends the data, not the count.
const std::string kPlaceholderCount = "125899906843000";
// Holds no 0x00 itself: the senders append it, and the announced size leaves it out.
const std::string kControl = "Hclient\nPtester\nldfA001client\nUdfA001client\nNnotes.txt\n";

// 100000 bytes with every byte value, 0x00 and LF included, so that framing mistakes show.
std::string makeDocument() {
    std::string document(100000, '\0');
    for (size_t i = 0; i < document.size(); ++i) {
        // The cast keeps bits 13 to 20 of the product. For i = 1 that is 2654435761 >> 13 =
        // 324027, whose low byte is 0xBB. The bytes depend on i alone, so each run compares
        // against the same document.
        document[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    return document;
}
const std::string kDocument = makeDocument();

// A reply with neither eof nor error means that the wanted bytes came or the time ran out; the
// length of `bytes` tells which.
struct Reply {
    std::string bytes;
    bool eof = false;
    int error = 0;  // errno of a failed read
};

// A plain TCP client.
class Client {
public:
    // Does not throw: a failed connect leaves its errno for connectError() and fd_ at -1, so check
    // that before any other call. Both addresses are filled in, but only the one for the chosen
    // family is used.
    explicit Client(unsigned short port, bool ipv6 = false) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in4{};
        sockaddr_in6 in6{};
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        in6.sin6_addr = in6addr_loopback;
        int done = ipv6 ? ::connect(fd_, reinterpret_cast<sockaddr*>(&in6), sizeof in6)
                        : ::connect(fd_, reinterpret_cast<sockaddr*>(&in4), sizeof in4);
        if (done != 0) {
            // Saved before close(), which may overwrite errno.
            error_ = errno;
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        // An ordinary close, which gives the peer a FIN if finishSending() has not sent one yet.
        // Many scripts rely on it to end their connection. After abort() there is nothing left to
        // close.
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns its descriptor; a copy would close it a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int fd() const { return fd_; }
    // 0 when connected, else the errno of connect().
    int connectError() const { return error_; }

    // Sends all of `bytes`; 0, or the errno that stopped it (ETIMEDOUT after kEventLimit).
    int send(std::string_view bytes) {
        auto deadline = Clock::now() + kEventLimit;
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a dead connection into EPIPE instead of a SIGPIPE that
            // would kill the test program. MSG_DONTWAIT keeps a peer that does not read from
            // blocking the call past the deadline.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
            // Checked only when the kernel has no room, so a transfer that keeps moving is not cut
            // off.
            if (Clock::now() >= deadline) return ETIMEDOUT;
            pollfd out{fd_, POLLOUT, 0};
            ::poll(&out, 1, 10);  // room is checked again after at most 10 ms
        }
        return 0;
    }

    // Reads until `want` bytes came, the connection ended, or `limit` passed.
    Reply receive(size_t want, std::chrono::milliseconds limit = kEventLimit) {
        Reply reply;
        auto deadline = Clock::now() + limit;
        while (reply.bytes.size() < want) {
            // Rounded up, so that 0.4 ms left becomes a poll of 1 ms. Rounded down it would be 0,
            // and the loop would give up before the limit.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd in{fd_, POLLIN, 0};
            // A timeout and an interrupted poll both go back to the top, where the time left is
            // worked out again and ends the loop once it is used up.
            if (::poll(&in, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            // Takes no more than is still wanted, so later bytes stay in the socket for the next
            // call. The trickle tests need this: they read the ack first and the 'x' bytes
            // separately.
            ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, want - reply.bytes.size()));
            if (n > 0) {
                reply.bytes.append(chunk, static_cast<size_t>(n));
            } else if (n == 0) {
                reply.eof = true;
                break;
            } else if (errno != EINTR) {
                reply.error = errno;
                break;
            }
        }
        return reply;
    }
    Reply receiveToEnd(std::chrono::milliseconds limit = kEventLimit) {
        // No reply reaches SIZE_MAX bytes, so only the end of the connection, an error or the
        // limit stops the read.
        return receive(SIZE_MAX, limit);
    }
    // One step of the LPD dialogue: send, then wait for the answer, which is a single byte by
    // default. A failed send is reported but the read still happens, so the caller gets a Reply
    // either way.
    Reply exchange(std::string_view bytes, size_t want = 1) {
        EXPECT_EQ(send(bytes), 0);
        return receive(want);
    }

    // Closes the sending half only. The peer sees the end of the data while the client can still
    // read an answer, a trickle or the peer's own close.
    void finishSending() { ::shutdown(fd_, SHUT_WR); }

    // Closes with a reset (SO_LINGER 0), as a client that gives up does.
    void abort() {
        // Lingering on with a time of zero makes close() drop unsent data and send a reset in
        // place of a FIN.
        linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd_);
        // Keeps the destructor from closing a descriptor number that may belong to another socket
        // by then.
        fd_ = -1;
    }

    // Sends without waiting until the kernel takes no more; true once send() said EAGAIN.
    bool fillUntilBlocked() {
        const std::string chunk(64 * 1024, 'f');
        // The cap of 268435456 bytes ends the loop when the peer does read; the result is then
        // false, as it is for any error but a full buffer.
        for (size_t sent = 0; sent < kMostBuffered;) {
            ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            sent += static_cast<size_t>(n);
        }
        return false;
    }

private:
    int fd_ = -1;
    int error_ = 0;
};

// For example, lpdLine('\2', "lp") gives the four bytes 0x02, 'l', 'p' and LF.
std::string lpdLine(char code, const std::string& operand) {
    return std::string(1, code) + operand + "\n";
}
std::string receiveJob() {
    return lpdLine('\2', "lp");
}
std::string controlFile() {
    // The same code as the receive-job command: only its place after that command makes it a
    // control file subcommand. kControl has 55 bytes, so the operand is "55 cfA001client".
    return lpdLine('\2', std::to_string(kControl.size()) + " cfA001client");
}
// The count is text so that a test can announce something other than the real size, such as "0" or
// kPlaceholderCount for streamed data.
std::string dataFile(const std::string& count) {
    return lpdLine('\3', count + " dfA001client");
}

// The receive-job command and the control file, each acked.
void sendCommandAndControl(Client& client) {
    ASSERT_EQ(client.exchange(receiveJob()).bytes, kAck);
    ASSERT_EQ(client.exchange(controlFile()).bytes, kAck);
    // Adding the character '\0' appends one byte; adding the literal "\0" would append nothing,
    // and the peer would go on waiting for the end of the file.
    ASSERT_EQ(client.exchange(kControl + '\0').bytes, kAck);
}

// Everything up to the data file's bytes: the command, the control file and the data subcommand.
void beginJob(Client& client, const std::string& count = std::to_string(kDocument.size())) {
    sendCommandAndControl(client);
    // Once this ack has come, the caller sends the document. With the default count of 100000 a
    // 0x00 must follow it; with a streamed count finishSending() must.
    ASSERT_EQ(client.exchange(dataFile(count)).bytes, kAck);
}

FaultPeerOptions optionsFor(PeerRole role, Fault fault) {
    FaultPeerOptions options;
    options.role = role;
    options.fault = fault;
    options.resetAfter = kResetAfter;
    options.trickleInterval = kDelay;
    options.lateBy = kDelay;
    return options;
}

PeerConnection onlyConnection(FaultPeer& peer) {
    // Waits for the end first, since the record can still change until then. A caller whose client
    // is still open must have sent its FIN already or expect the peer to end the connection;
    // otherwise this runs into kEventLimit.
    EXPECT_TRUE(peer.waitForEnded(1, kEventLimit));
    std::vector<PeerConnection> all = peer.connections();
    EXPECT_EQ(all.size(), 1u);
    // An empty record instead of all[0] lets the caller's own checks fail without reading past the
    // end of the vector.
    return all.empty() ? PeerConnection{} : all[0];
}

bool resetSeen(int sendError, const Reply& reply) {
    // The reset can arrive while the client is still sending or only after the kernel has buffered
    // everything. The kernel hands a pending socket error over once, so a send that reported it
    // may leave nothing for the read; either sign is enough.
    return sendError == ECONNRESET || sendError == EPIPE || reply.error == ECONNRESET;
}

// What each fault promises, as a client sees it, and how the peer records the connection.

struct FaultCase {
    const char* name;
    PeerRole role;
    Fault fault;
    // The end that the peer records, compared only after the client object is gone. A script that
    // leaves its connection open therefore ends it with the FIN of the destructor.
    ConnectionEnd end;
    // Gets a connected client. Being a plain function pointer, it takes the shared functions below
    // as well as lambdas without captures.
    void (*script)(Client&, FaultPeer&);
};

void rawSendWhole(Client& client) {
    ASSERT_EQ(client.send(kDocument), 0);
    // RAW has no count or end mark, so the FIN is what tells the peer that the document is
    // complete.
    client.finishSending();
}

void refusedAtOnce(Client& client, FaultPeer&) {
    Reply reply = client.receiveToEnd();
    // The client has sent nothing, not even a FIN, so the end read here is the peer's doing.
    EXPECT_TRUE(reply.eof);
    EXPECT_EQ(reply.bytes, "");
}
void resetAtOnce(Client& client, FaultPeer&) {
    EXPECT_EQ(client.receiveToEnd().error, ECONNRESET);
}
void stalled(Client& client, FaultPeer& peer) {
    EXPECT_TRUE(client.fillUntilBlocked());
    // connect() can succeed while the connection still waits in the kernel's queue, before the
    // peer has accepted it. Without this wait the [0] below could index an empty list.
    ASSERT_TRUE(peer.waitForAccepted(1, kEventLimit));
    EXPECT_EQ(peer.connections()[0].bytes, "");
    client.abort();  // the peer still notices the reset
}
void rawResetAfterData(Client& client) {
    rawSendWhole(client);
    // An error, not an end of file, although the client sent everything and its FIN. The peer's
    // reset also outranks that FIN in the record, hence kPeerReset in the cases that use this.
    EXPECT_EQ(client.receiveToEnd().error, ECONNRESET);
}

// One row for each test. The name becomes part of the test's name, so it must be unique and made
// of letters, digits or underscores.
const std::vector<FaultCase> kFaultCases = {
    {"LpdNone", PeerRole::kLpd, Fault::kNone, ConnectionEnd::kClosedNormally,
     [](Client& client, FaultPeer&) {
         beginJob(client);
         EXPECT_EQ(client.exchange(kDocument + '\0').bytes, kAck);
     }},
    {"LpdRefuse", PeerRole::kLpd, Fault::kRefuse, ConnectionEnd::kPeerClosed,
     [](Client& client, FaultPeer&) {
         ASSERT_EQ(client.send(receiveJob()), 0);
         Reply reply = client.receiveToEnd();
         EXPECT_EQ(reply.bytes, kRefusal);
         EXPECT_TRUE(reply.eof);
     }},
    {"LpdGarbage", PeerRole::kLpd, Fault::kGarbage, ConnectionEnd::kPeerClosed,
     [](Client& client, FaultPeer&) {
         ASSERT_EQ(client.send(receiveJob()), 0);
         Reply reply = client.receiveToEnd();
         EXPECT_EQ(reply.bytes, "garbage\n");
         EXPECT_TRUE(reply.eof);
     }},
    {"LpdCloseAtOnce", PeerRole::kLpd, Fault::kCloseAtOnce, ConnectionEnd::kPeerClosed,
     refusedAtOnce},
    {"LpdResetAtOnce", PeerRole::kLpd, Fault::kResetAtOnce, ConnectionEnd::kPeerReset, resetAtOnce},
    {"LpdResetInData", PeerRole::kLpd, Fault::kResetInData, ConnectionEnd::kPeerReset,
     [](Client& client, FaultPeer& peer) {
         beginJob(client);
         // The peer takes 1000 of these 100001 bytes. The send may fail or may fit into the
         // buffers whole, so its result is judged together with the following read.
         int sent = client.send(kDocument + '\0');
         EXPECT_TRUE(resetSeen(sent, client.receive(1)));
         PeerConnection record = onlyConnection(peer);
         EXPECT_EQ(record.data, kDocument.substr(0, kResetAfter));
         EXPECT_FALSE(record.dataComplete);
     }},
    {"LpdResetAfterData", PeerRole::kLpd, Fault::kResetAfterData, ConnectionEnd::kPeerReset,
     [](Client& client, FaultPeer& peer) {
         beginJob(client);
         EXPECT_EQ(client.exchange(kDocument + '\0').error, ECONNRESET);
         // Complete even though the peer never answered: all the announced bytes and the 0x00
         // arrived before the reset.
         EXPECT_TRUE(onlyConnection(peer).dataComplete);
     }},
    {"LpdStall", PeerRole::kLpd, Fault::kStall, ConnectionEnd::kReset, stalled},
    {"LpdSilent", PeerRole::kLpd, Fault::kSilent, ConnectionEnd::kClosedNormally,
     [](Client& client, FaultPeer& peer) {
         ASSERT_EQ(client.send(receiveJob()), 0);
         Reply reply = client.receive(1, kQuietSpell);
         EXPECT_EQ(reply.bytes, "");
         client.finishSending();
         reply = client.receive(1, kQuietSpell);  // not even the client's FIN ends it
         EXPECT_FALSE(reply.eof);
         EXPECT_EQ(reply.error, 0);
         // Returns while the client is still open, because the FIN sent above already ends the
         // record of a connection held on purpose.
         EXPECT_EQ(onlyConnection(peer).bytes, receiveJob());
     }},
    {"LpdTrickleAfterEnd", PeerRole::kLpd, Fault::kTrickleAfterEnd, ConnectionEnd::kClosedNormally,
     [](Client& client, FaultPeer&) {
         beginJob(client, kPlaceholderCount);
         ASSERT_EQ(client.send(kDocument), 0);
         client.finishSending();
         ASSERT_EQ(client.receive(1).bytes, kAck);
         auto acked = Clock::now();
         // The two bytes are due about 200 and 400 ms after the ack, so the limit is 400 ms on top
         // of the usual 5 s.
         Reply reply = client.receive(2, 2 * kDelay + kEventLimit);
         // Asks for one interval although two pass, which leaves 200 ms of slack for a client that
         // was slow to note the time of the ack.
         EXPECT_GE(Clock::now() - acked, kDelay);
         EXPECT_EQ(reply.bytes, "xx");
     }},
    {"LpdRefuseAfterData", PeerRole::kLpd, Fault::kRefuseAfterData, ConnectionEnd::kClosedNormally,
     [](Client& client, FaultPeer&) {
         beginJob(client);
         EXPECT_EQ(client.exchange(kDocument + '\0').bytes, kRefusal);
     }},
    {"LpdRefuseAfterStreamedData", PeerRole::kLpd, Fault::kRefuseAfterData,
     ConnectionEnd::kClosedNormally,
     [](Client& client, FaultPeer&) {
         beginJob(client, kPlaceholderCount);
         ASSERT_EQ(client.send(kDocument), 0);
         client.finishSending();
         // Reads to the end, unlike the counted case: after streamed data the peer closes once it
         // has answered.
         Reply reply = client.receiveToEnd();
         EXPECT_EQ(reply.bytes, kRefusal);
         EXPECT_TRUE(reply.eof);
     }},
    {"LpdLateFinalAck", PeerRole::kLpd, Fault::kLateFinalAck, ConnectionEnd::kClosedNormally,
     [](Client& client, FaultPeer&) {
         beginJob(client);
         // Taken before the send, so the measured time covers the whole delay. The acks in
         // beginJob() are not delayed and are not part of it.
         auto sent = Clock::now();
         EXPECT_EQ(client.exchange(kDocument + '\0').bytes, kAck);
         EXPECT_GE(Clock::now() - sent, kDelay);
     }},
    {"RawNone", PeerRole::kRaw, Fault::kNone, ConnectionEnd::kClosedNormally,
     [](Client& client, FaultPeer&) {
         rawSendWhole(client);
         EXPECT_TRUE(client.receiveToEnd().eof);
     }},
    {"RawRefuse", PeerRole::kRaw, Fault::kRefuse, ConnectionEnd::kPeerClosed, refusedAtOnce},
    {"RawGarbage", PeerRole::kRaw, Fault::kGarbage, ConnectionEnd::kClosedNormally,
     [](Client& client, FaultPeer&) {
         // Exactly the eight bytes of the garbage, read before the client sends anything, which
         // shows that the peer does not wait for data.
         EXPECT_EQ(client.receive(8).bytes, "garbage\n");
         rawSendWhole(client);
         EXPECT_TRUE(client.receiveToEnd().eof);
     }},
    {"RawCloseAtOnce", PeerRole::kRaw, Fault::kCloseAtOnce, ConnectionEnd::kPeerClosed,
     refusedAtOnce},
    {"RawResetAtOnce", PeerRole::kRaw, Fault::kResetAtOnce, ConnectionEnd::kPeerReset, resetAtOnce},
    {"RawResetInData", PeerRole::kRaw, Fault::kResetInData, ConnectionEnd::kPeerReset,
     [](Client& client, FaultPeer& peer) {
         int sent = client.send(kDocument);
         EXPECT_TRUE(resetSeen(sent, client.receive(1)));
         EXPECT_EQ(onlyConnection(peer).bytes, kDocument.substr(0, kResetAfter));
     }},
    {"RawResetAfterData", PeerRole::kRaw, Fault::kResetAfterData, ConnectionEnd::kPeerReset,
     [](Client& client, FaultPeer&) { rawResetAfterData(client); }},
    {"RawStall", PeerRole::kRaw, Fault::kStall, ConnectionEnd::kReset, stalled},
    {"RawSilent", PeerRole::kRaw, Fault::kSilent, ConnectionEnd::kReset, stalled},
    {"RawTrickleAfterEnd", PeerRole::kRaw, Fault::kTrickleAfterEnd, ConnectionEnd::kClosedNormally,
     [](Client& client, FaultPeer&) {
         rawSendWhole(client);
         auto finished = Clock::now();
         Reply reply = client.receive(2, 2 * kDelay + kEventLimit);
         EXPECT_GE(Clock::now() - finished, kDelay);
         // RAW has no ack, so the trickle is all that the client receives.
         EXPECT_EQ(reply.bytes, "xx");
     }},
    {"RawRefuseAfterData", PeerRole::kRaw, Fault::kRefuseAfterData, ConnectionEnd::kPeerReset,
     [](Client& client, FaultPeer&) { rawResetAfterData(client); }},
    {"RawLateFinalAck", PeerRole::kRaw, Fault::kLateFinalAck, ConnectionEnd::kClosedNormally,
     [](Client& client, FaultPeer&) {
         rawSendWhole(client);
         auto finished = Clock::now();
         EXPECT_TRUE(client.receiveToEnd(kDelay + kEventLimit).eof);
         EXPECT_GE(Clock::now() - finished, kDelay);
     }},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it,
// messages would show the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

class FaultBehaviour : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultBehaviour, AsAClientMeetsIt) {
    const FaultCase& c = GetParam();
    FaultPeer peer(optionsFor(c.role, c.fault));
    {
        // The inner block destroys the client before the wait below. Cases such as LpdNone end
        // only with the client's FIN and would otherwise time out.
        Client client(peer.port());
        ASSERT_EQ(client.connectError(), 0);
        c.script(client, peer);
    }
    ASSERT_TRUE(peer.waitForEnded(1, kEventLimit));
    EXPECT_EQ(peer.connections()[0].end, c.end);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultBehaviour, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Which documents count as received whole: the end of the connection decides, and for LPD
// whether the client gave up before the job's last answer.

struct DocumentCase {
    const char* name;
    PeerRole role;
    Fault fault;
    // Independent of `whole`: LpdAbortedAfterTheFinalAck ends in a reset and still counts, while
    // LpdAbortedBeforeTheControlFile ends the same way and does not.
    ConnectionEnd end;
    bool whole;  // kDocument is the one whole document
    void (*script)(Client&, FaultPeer&);
};

// Waits until the peer took the whole data file of its first connection.
bool peerHasWholeData(FaultPeer& peer) {
    for (auto deadline = Clock::now() + kEventLimit; Clock::now() < deadline;) {
        std::vector<PeerConnection> all = peer.connections();
        // The list may still be empty, as the peer can accept later than connect() returns.
        if (!all.empty() && all[0].dataComplete) return true;
        std::this_thread::sleep_for(5ms);  // the peer offers no wait for this: look again soon
    }
    return false;
}

void lpdWholeCountedJob(Client& client) {
    beginJob(client);
    ASSERT_EQ(client.exchange(kDocument + '\0').bytes, kAck);
}

const std::vector<DocumentCase> kDocumentCases = {
    {"RawSentAndClosed", PeerRole::kRaw, Fault::kNone, ConnectionEnd::kClosedNormally, true,
     [](Client& client, FaultPeer&) {
         rawSendWhole(client);
         EXPECT_TRUE(client.receiveToEnd().eof);
     }},
    {"RawAbortedInData", PeerRole::kRaw, Fault::kNone, ConnectionEnd::kReset, false,
     [](Client& client, FaultPeer&) {
         // Half is 50000 bytes. RAW data has no announced length, so only the reset tells the peer
         // that this is not the whole document.
         ASSERT_EQ(client.send(std::string_view(kDocument).substr(0, kDocument.size() / 2)), 0);
         client.abort();
     }},
    {"RawAbortedWaitingForTheClose", PeerRole::kRaw, Fault::kLateFinalAck, ConnectionEnd::kReset,
     false,
     [](Client& client, FaultPeer&) {
         rawSendWhole(client);
         // Falls into the 200 ms that the peer waits before closing. The document and its FIN were
         // sent, but a RAW connection counts only if it ends normally.
         client.abort();
     }},
    {"RawResetByThePeer", PeerRole::kRaw, Fault::kResetAfterData, ConnectionEnd::kPeerReset, false,
     [](Client& client, FaultPeer&) { rawResetAfterData(client); }},
    {"LpdCountedJob", PeerRole::kLpd, Fault::kNone, ConnectionEnd::kClosedNormally, true,
     [](Client& client, FaultPeer&) { lpdWholeCountedJob(client); }},
    {"LpdDataBeforeControl", PeerRole::kLpd, Fault::kNone, ConnectionEnd::kClosedNormally, true,
     [](Client& client, FaultPeer&) {
         // The data file goes first here, so the job's last answer is the one to the control file.
         ASSERT_EQ(client.exchange(receiveJob()).bytes, kAck);
         ASSERT_EQ(client.exchange(dataFile(std::to_string(kDocument.size()))).bytes, kAck);
         ASSERT_EQ(client.exchange(kDocument + '\0').bytes, kAck);
         ASSERT_EQ(client.exchange(controlFile()).bytes, kAck);
         ASSERT_EQ(client.exchange(kControl + '\0').bytes, kAck);
     }},
    {"LpdStreamedJob", PeerRole::kLpd, Fault::kNone, ConnectionEnd::kClosedNormally, true,
     [](Client& client, FaultPeer&) {
         beginJob(client, kPlaceholderCount);
         ASSERT_EQ(client.send(kDocument), 0);
         client.finishSending();
         Reply reply = client.receiveToEnd();
         EXPECT_EQ(reply.bytes, kAck);
         EXPECT_TRUE(reply.eof);
     }},
    {"LpdStreamedWithCountZero", PeerRole::kLpd, Fault::kNone, ConnectionEnd::kClosedNormally, true,
     [](Client& client, FaultPeer&) {
         beginJob(client, "0");
         ASSERT_EQ(client.send(kDocument), 0);
         client.finishSending();
         EXPECT_EQ(client.receiveToEnd().bytes, kAck);
     }},
    {"LpdAbortedInData", PeerRole::kLpd, Fault::kNone, ConnectionEnd::kReset, false,
     [](Client& client, FaultPeer&) {
         beginJob(client);
         ASSERT_EQ(client.send(std::string_view(kDocument).substr(0, kDocument.size() / 2)), 0);
         client.abort();
     }},
    {"LpdAbortedInStreamedData", PeerRole::kLpd, Fault::kNone, ConnectionEnd::kReset, false,
     [](Client& client, FaultPeer&) {
         beginJob(client, kPlaceholderCount);
         ASSERT_EQ(client.send(kDocument), 0);
         // Every byte was sent, but streamed data is complete only with a FIN, and the reset comes
         // in its place.
         client.abort();
     }},
    {"LpdAbortedAfterTheFinalAck", PeerRole::kLpd, Fault::kNone, ConnectionEnd::kReset, true,
     [](Client& client, FaultPeer&) {
         lpdWholeCountedJob(client);
         // The client has read the ack, so the peer has certainly sent the job's last answer and
         // the reset comes too late to take the document back.
         client.abort();
     }},
    {"LpdAbortedWaitingForTheFinalAck", PeerRole::kLpd, Fault::kLateFinalAck, ConnectionEnd::kReset,
     false,
     [](Client& client, FaultPeer& peer) {
         beginJob(client);
         // A plain send, since exchange() would wait for the very ack that must still be
         // outstanding when the client aborts.
         ASSERT_EQ(client.send(kDocument + '\0'), 0);
         // Without this wait the reset could overtake the data and test an incomplete file
         // instead. The look every 5 ms leaves most of the 200 ms delay for the abort.
         ASSERT_TRUE(peerHasWholeData(peer));
         client.abort();
     }},
    {"LpdAbortedBeforeTheControlFile", PeerRole::kLpd, Fault::kNone, ConnectionEnd::kReset, false,
     [](Client& client, FaultPeer&) {
         ASSERT_EQ(client.exchange(receiveJob()).bytes, kAck);
         ASSERT_EQ(client.exchange(dataFile(std::to_string(kDocument.size()))).bytes, kAck);
         ASSERT_EQ(client.exchange(kDocument + '\0').bytes, kAck);
         // The data file was acked, but with no control file that ack was not the job's last
         // answer, so the reset discards the document.
         client.abort();
     }},
    {"LpdResetByThePeerAfterData", PeerRole::kLpd, Fault::kResetAfterData,
     ConnectionEnd::kPeerReset, true,
     [](Client& client, FaultPeer&) {
         beginJob(client);
         // The peer's own reset does not take an LPD document back, whereas the same fault makes a
         // RAW document not count.
         EXPECT_EQ(client.exchange(kDocument + '\0').error, ECONNRESET);
     }},
};

void PrintTo(const DocumentCase& c, std::ostream* out) {
    *out << c.name;
}

class WholeDocuments : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(WholeDocuments, FollowTheEndOfTheConnection) {
    const DocumentCase& c = GetParam();
    FaultPeer peer(optionsFor(c.role, c.fault));
    {
        Client client(peer.port());
        ASSERT_EQ(client.connectError(), 0);
        c.script(client, peer);
    }
    ASSERT_TRUE(peer.waitForEnded(1, kEventLimit));
    EXPECT_EQ(peer.connections()[0].end, c.end);
    std::vector<std::string> expected;
    if (c.whole) expected.push_back(kDocument);
    // Comparing the whole list also catches a document that is reported twice.
    EXPECT_EQ(peer.wholeDocuments(), expected);
}

INSTANTIATE_TEST_SUITE_P(Ends, WholeDocuments, ::testing::ValuesIn(kDocumentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The parsed fields of a counted job, and the wire kept byte for byte.
TEST(FaultPeerLpd, ParsesTheJobFromTheWire) {
    FaultPeer peer(optionsFor(PeerRole::kLpd, Fault::kNone));
    {
        Client client(peer.port());
        ASSERT_EQ(client.connectError(), 0);
        lpdWholeCountedJob(client);
    }
    PeerConnection record = onlyConnection(peer);
    EXPECT_EQ(record.queue, "lp");
    EXPECT_EQ(record.control, kControl);
    EXPECT_EQ(record.data, kDocument);
    EXPECT_EQ(record.announcedCount, std::to_string(kDocument.size()));
    EXPECT_TRUE(record.dataComplete);
    // The wire keeps the subcommand lines and both 0x00 bytes, which the parsed control and data
    // fields leave out.
    EXPECT_EQ(record.bytes, receiveJob() + controlFile() + kControl + '\0' +
                                dataFile(std::to_string(kDocument.size())) + kDocument + '\0');
}

TEST(FaultPeerLpd, StreamedDataCanEndWithoutAnAnswer) {
    FaultPeerOptions options = optionsFor(PeerRole::kLpd, Fault::kNone);
    options.streamedAckAfterEof = false;
    FaultPeer peer(options);
    Client client(peer.port());
    ASSERT_EQ(client.connectError(), 0);
    beginJob(client, kPlaceholderCount);
    ASSERT_EQ(client.send(kDocument), 0);
    client.finishSending();
    Reply reply = client.receiveToEnd();
    EXPECT_EQ(reply.bytes, "");
    EXPECT_TRUE(reply.eof);
    EXPECT_EQ(onlyConnection(peer).announcedCount, kPlaceholderCount);
    // With no answer to wait for, the FIN that ended the data is what makes the document count.
    EXPECT_EQ(peer.wholeDocuments(), std::vector<std::string>{kDocument});
}

TEST(FaultPeer, OnlyTheFirstConnectionsGetTheFault) {
    FaultPeerOptions options = optionsFor(PeerRole::kLpd, Fault::kRefuse);
    options.faultyConnections = 1;
    FaultPeer peer(options);
    // The clients run one after another, each gone before the next connects, so the accept order
    // matches this list: one refusal, then normal service.
    for (const std::string& answer : {kRefusal, kAck, kAck}) {
        Client client(peer.port());
        ASSERT_EQ(client.connectError(), 0);
        EXPECT_EQ(client.exchange(receiveJob()).bytes, answer);
    }
}

TEST(FaultPeer, ListensOnIpv6LoopbackOnly) {
    FaultPeerOptions options = optionsFor(PeerRole::kRaw, Fault::kNone);
    options.ipv6 = true;
    // Declared outside the try block because the constructor throws when it cannot listen, while
    // the tests below still need the peer.
    std::unique_ptr<FaultPeer> peer;
    try {
        peer = std::make_unique<FaultPeer>(options);
    } catch (const std::system_error& e) {
        SKIP_OUTSIDE_CI("no IPv6 loopback here: " << e.what());
    }
    {
        Client client(peer->port(), true);
        ASSERT_EQ(client.connectError(), 0);
        rawSendWhole(client);
        EXPECT_TRUE(client.receiveToEnd().eof);
    }
    EXPECT_EQ(Client(peer->port()).connectError(), ECONNREFUSED);
    EXPECT_EQ(peer->wholeDocuments(), std::vector<std::string>{kDocument});
}

// Connections the peer holds on purpose end when it is destroyed, without waiting for the client.
TEST(FaultPeer, DestroyingItLetsGoOfHeldConnections) {
    for (Fault fault : {Fault::kStall, Fault::kSilent, Fault::kTrickleAfterEnd}) {
        // Adds the fault's number to any failure message, as all three rounds share the same
        // checks.
        SCOPED_TRACE(static_cast<int>(fault));
        auto peer = std::make_unique<FaultPeer>(optionsFor(PeerRole::kLpd, fault));
        Client client(peer->port());
        ASSERT_EQ(client.connectError(), 0);
        // Each branch brings the peer to the point where it holds the connection: buffers full,
        // command sent but unanswered, or last ack read with the trickle to follow.
        if (fault == Fault::kStall) {
            EXPECT_TRUE(client.fillUntilBlocked());
        } else if (fault == Fault::kSilent) {
            ASSERT_EQ(client.send(receiveJob()), 0);
        } else {
            lpdWholeCountedJob(client);
        }
        auto start = Clock::now();
        // The client is still open here, so the destructor cannot count on a FIN or reset to free
        // the thread that serves it.
        peer.reset();
        EXPECT_LT(Clock::now() - start, kEventLimit);
        Reply reply = client.receiveToEnd();
        // Either end will do: closing a socket with unread bytes, as after kStall, can reach the
        // client as a reset. Any 'x' bytes that came before are read and ignored.
        EXPECT_TRUE(reply.eof || reply.error != 0);
    }
}

}  // namespace
