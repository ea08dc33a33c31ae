// The SNMP codec against independent implementations: net-snmp's snmpget and snmptrap talking to a
// UDP socket of the test (we read their requests and traps, they read our responses), and
// tshark's SNMP dissector reading every kind of message we encode from a capture file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "needs.h"
#include "test_home.h"

#include "snmp/snmpmgr/snmp_message.h"
#include "snmp_bytes.h"
#include "snmp_messages.h"
#include "udp_peer.h"

using namespace snmpmgr;
using namespace snmp_messages;
using snmp_bytes::toHex;

namespace {

// How long a peer may take to send its datagram, and to finish after our answer.
constexpr int kPeerDatagramWaitMs = 10000;
// Applied to each readLine call in outputOf, not to the output as a whole, so a peer that keeps
// writing lines may run longer in total.
constexpr int kPeerOutputWaitMs = 10000;
// tshark reads a small file; a run that takes longer than this is stuck.
constexpr const char* kTsharkTimeLimit = "60";

const std::vector<uint32_t> kSysDescr{1, 3, 6, 1, 2, 1, 1, 1, 0};
// Asked for second in the snmpget tests, which is why error-index 2 below points at this name.
const std::vector<uint32_t> kSysName{1, 3, 6, 1, 2, 1, 1, 5, 0};
const std::vector<uint32_t> kEnterprise{1, 3, 6, 1, 4, 1, 32473};

bool haveProgram(const char* path) {
    return access(path, X_OK) == 0;
}

using snmp_peers::UdpPeer;

// All lines a peer writes until it ends (or the wait runs out).
std::string outputOf(testing_support::Child& child) {
    std::string out;
    // The first empty string ends the loop. The newline is added back to each line so that the
    // searches and failure messages see separate lines.
    for (std::string line; !(line = child.readLine(kPeerOutputWaitMs)).empty();) out += line + "\n";
    child.wait();
    return out;
}

// A full round trip: our decoder reads net-snmp's request, and our response is judged by what
// snmpget prints. The socket is opened before the child starts because its address goes on the
// command line.
TEST(SnmpCodecWithNetSnmp, SnmpgetReadsOurResponse) {
    if (!haveProgram("/usr/bin/snmpget")) SKIP_OUTSIDE_CI("needs net-snmp's snmpget");
    UdpPeer agent;
    ASSERT_TRUE(agent.bound()) << "cannot open a UDP socket";
    // With -r 0 snmpget sends its request once, so a single receive and a single answer are
    // enough. The empty -m loads no MIBs and -On prints numeric OIDs, which keeps the expected
    // text independent of the machine's MIB files.
    testing_support::Child snmpget(
        "/usr/bin/snmpget", {"-v1", "-c", "mirt_guest", "-r", "0", "-t", "5", "-m", "", "-On",
                             agent.target(), "1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.5.0"});
    std::string request = agent.receive(kPeerDatagramWaitMs);
    DecodedMessage decoded;
    // ASSERT rather than EXPECT: the steps below use the decoded request-id and would be
    // meaningless after a failed decode.
    ASSERT_EQ(decodeMessage(snmp_bytes::data(request), request.size(), decoded), DecodeResult::Ok)
        << toHex(request);
    EXPECT_EQ(decoded.pduType, kGetRequest);
    EXPECT_EQ(decoded.community(), "mirt_guest");
    ASSERT_EQ(decoded.varbinds().size(), 2u);

    std::string area = varbindArea({{kSysDescr, ber::kOctetString, "Portwise test printer"},
                                    {kSysName, ber::kOctetString, "printer-7"}});
    // The request-id must be echoed, since snmpget matches a response to its request by it and
    // would otherwise wait until its timeout.
    EXPECT_TRUE(agent.answer(encode("mirt_guest", {kGetResponse, decoded.requestId, 0, 0}, area)));
    std::string out = outputOf(snmpget);
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.1.0 = STRING: \"Portwise test printer\""), std::string::npos)
        << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.5.0 = STRING: \"printer-7\""), std::string::npos) << out;
}

TEST(SnmpCodecWithNetSnmp, SnmpgetReadsOurErrorResponse) {
    // The -Cf option stops snmpget from dropping the failing variable and asking again, so one
    // error response ends the exchange.
    if (!haveProgram("/usr/bin/snmpget")) SKIP_OUTSIDE_CI("needs net-snmp's snmpget");
    UdpPeer agent;
    ASSERT_TRUE(agent.bound()) << "cannot open a UDP socket";
    // Through the shell, so that the error snmpget writes to standard error is read too.
    testing_support::Child snmpget(
        "/bin/sh", {"-c", "exec /usr/bin/snmpget -v1 -Cf -c public -r 0 -t 5 -m '' -On " +
                              agent.target() + " 1.3.6.1.2.1.1.1.0 1.3.6.1.2.1.1.5.0 2>&1"});
    std::string request = agent.receive(kPeerDatagramWaitMs);
    DecodedMessage decoded;
    ASSERT_EQ(decodeMessage(snmp_bytes::data(request), request.size(), decoded), DecodeResult::Ok);
    std::string area = varbindArea({{kSysDescr, ber::kNull, ""}, {kSysName, ber::kNull, ""}});
    // Error-status 2 is noSuchName. The error-index counts from 1, so 2 selects the second
    // varbind, kSysName, whose OID must then appear as the failed object.
    EXPECT_TRUE(agent.answer(encode("public", {kGetResponse, decoded.requestId, 2, 2}, area)));
    std::string out = outputOf(snmpget);
    EXPECT_NE(out.find("(noSuchName)"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed object: .1.3.6.1.2.1.1.5.0"), std::string::npos) << out;
}

// A v1 trap has its own PDU layout, with enterprise, agent address and time-stamp in place of
// request-id and error fields, so it goes through decodeTrap. It is never answered, hence no reply
// before the wait.
TEST(SnmpCodecWithNetSnmp, SnmptrapIsDecoded) {
    if (!haveProgram("/usr/bin/snmptrap")) SKIP_OUTSIDE_CI("needs net-snmp's snmptrap");
    UdpPeer listener;
    ASSERT_TRUE(listener.bound()) << "cannot open a UDP socket";
    testing_support::Child snmptrap(
        "/usr/bin/snmptrap",
        {"-v1", "-c", "public", "-m", "", listener.target(), "1.3.6.1.4.1.32473", "192.0.2.7", "6",
         "3", "4321", "1.3.6.1.4.1.32473.1.1.0", "s", "paper jam", "1.3.6.1.4.1.32473.1.2.0", "i",
         "-5"});
    std::string trap = listener.receive(kPeerDatagramWaitMs);
    snmptrap.wait();
    DecodedMessage decoded;
    ASSERT_EQ(decodeTrap(snmp_bytes::data(trap), trap.size(), decoded), DecodeResult::Ok)
        << toHex(trap);
    EXPECT_EQ(std::vector<uint32_t>(decoded.enterprise(),
                                    decoded.enterprise() + decoded.enterpriseCount()),
              kEnterprise);
    EXPECT_EQ(std::memcmp(decoded.agentAddress, "\xc0\x00\x02\x07", 4), 0);
    EXPECT_EQ(decoded.genericTrap, 6);
    EXPECT_EQ(decoded.specificTrap, 3);
    EXPECT_EQ(decoded.timeStamp, 4321u);
    ASSERT_EQ(decoded.varbinds().size(), 2u);
    const DecodedVarbind& text = decoded.varbinds()[0];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.value), text.valueLength),
              "paper jam");
    EXPECT_EQ(decoded.varbinds()[1].type, ber::kInteger);
    // Decoded integers are held as 4 bytes in host order; copying them out makes no assumption
    // about the alignment of the value pointer.
    int32_t number = 0;
    std::memcpy(&number, decoded.varbinds()[1].value, 4);
    EXPECT_EQ(number, -5);
}

// A capture file of raw IPv4 packets (pcap, link type 101), one UDP datagram per message.
class PcapFile {
public:
    explicit PcapFile(const std::string& path) : out_(path, std::ios::binary) {
        // Magic, version 2.4, time zone, accuracy, snapshot length, link type raw IP.
        put32(0xa1b2c3d4), put16(2), put16(4), put32(0), put32(0), put32(65535), put32(101);
    }
    // Both length fields are 16 bits wide, so a payload may have at most 65535 - 20 - 8 = 65507
    // bytes. The UDP checksum is left 0, which over IPv4 means that none was computed.
    void add(const std::string& payload, uint16_t sourcePort, uint16_t destinationPort) {
        std::string ip = ipv4(payload.size() + 8);
        std::string packet = ip + be16(sourcePort) + be16(destinationPort) +
                             be16(static_cast<uint16_t>(payload.size() + 8)) + be16(0) + payload;
        // Record header: seconds, microseconds, captured length, original length. The two lengths
        // are equal because no packet is cut short, and the rising seconds keep the packets in
        // time order.
        put32(++seconds_), put32(0), put32(packet.size()), put32(packet.size());
        out_.write(packet.data(), packet.size());
    }
    // Flushes the buffered records; needed before another program reads the file.
    void close() { out_.close(); }

private:
    // Network byte order for packet contents: 16161 (0x3f21) becomes 3f 21.
    static std::string be16(uint16_t v) {
        return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
    }
    std::string ipv4(size_t udpLength) {
        // The explicit length keeps the zero bytes, at which a plain literal would be cut off.
        const std::string loopback("\x7f\x00\x00\x01", 4);
        // Version 4, 20 bytes, length, id, don't fragment, TTL 64, UDP, checksum, addresses.
        std::string h = std::string("\x45\x00", 2) + be16(static_cast<uint16_t>(20 + udpLength)) +
                        be16(++id_) + std::string("\x40\x00\x40\x11\x00\x00", 6) + loopback +
                        loopback;
        // One's complement sum of the ten 16-bit words, taken while the checksum field is still
        // zero, with carries folded back in. For the first packet (id 1) with a 52-byte UDP
        // datagram the sum is 0x1c35c, folded to 0xc35d, and the checksum is 0x3ca2.
        uint32_t sum = 0;
        for (size_t i = 0; i < h.size(); i += 2) sum += (uint8_t(h[i]) << 8) | uint8_t(h[i + 1]);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        std::string checksum = be16(static_cast<uint16_t>(~sum));
        h[10] = checksum[0], h[11] = checksum[1];
        return h;
    }
    // Host order, unlike be16: pcap headers may be in either byte order, and readers tell which
    // from the magic number.
    void put16(uint16_t v) { out_.write(reinterpret_cast<const char*>(&v), 2); }
    void put32(uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }

    std::ofstream out_;
    uint32_t seconds_ = 0;
    uint16_t id_ = 0;
};

TEST(SnmpCodecWithTshark, EveryMessageWeEncodeIsDissectedCleanly) {
    if (!haveProgram("/usr/bin/tshark") || !haveProgram("/usr/bin/timeout"))
        SKIP_OUTSIDE_CI("needs tshark");
    testing_support::TempHome home;
    const std::string file = home.path() + "/encoded.pcap";
    // Each packet has kAgentPort as source or destination, so the single -d rule below makes
    // tshark treat them all as SNMP.
    constexpr uint16_t kAgentPort = 16161, kManagerPort = 40000;

    const std::vector<Varbind> reads = {{kSysDescr, ber::kNull, ""}, {kSysName, ber::kNull, ""}};
    // Picked for encoding edges: 300 bytes need a two-byte long-form length (82 01 2c), -129 takes
    // two bytes (ff 7f), 0xffffffff needs a leading zero to stay positive, and sub-identifier
    // 16384 takes three bytes (81 80 00).
    const std::vector<Varbind> values = {
        {kSysName, ber::kOctetString, "printer-7"},
        {kSysName, ber::kOctetString, std::string(300, 'z')},
        {kSysDescr, ber::kInteger, u32(static_cast<uint32_t>(-129))},
        {kSysDescr, ber::kCounter, u32(0xffffffff)},
        {kSysDescr, ber::kGauge, u32(0x80000000)},
        {kSysDescr, ber::kTimeTicks, u32(12345)},
        {kSysDescr, ber::kIpAddress, snmp_bytes::hex("c0 00 02 07")},
        {kSysDescr, ber::kObjectIdentifier, oidBytes({1, 3, 6, 1, 4, 1, 32473, 16384})},
        {kSysDescr, ber::kOpaque, snmp_bytes::hex("04 02 61 62")},
        {kSysDescr, ber::kNull, ""},
    };
    struct Row {
        PduHeader pdu;
        const std::vector<Varbind>* varbinds;
        const char* type;  // as tshark names the PDU (snmp.data)
    } rows[] = {
        {{kGetRequest, 0x00800001, 0, 0}, &reads, "0"},
        {{kGetNextRequest, 0x7fff00fe, 0, 0}, &reads, "1"},
        {{kGetResponse, 0x00010002, 0, 0}, &values, "2"},
        {{kGetResponse, 0x00010003, 2, 1}, &reads, "2"},
        {{kSetRequest, 0xffff0001, 0, 0}, &values, "3"},
    };
    PcapFile pcap(file);
    std::string expected;
    for (const Row& row : rows) {
        bool request = row.pdu.type != kGetResponse;
        pcap.add(encode("mirt_keeper", row.pdu, varbindArea(*row.varbinds)),
                 request ? kManagerPort : kAgentPort, request ? kAgentPort : kManagerPort);
        // The request-id is a signed INTEGER on the wire, so 0xffff0001 is expected as -65535.
        expected += std::string(row.type) + "\t" +
                    std::to_string(static_cast<int32_t>(row.pdu.requestId)) + "\n";
    }
    TrapHeader trap = testTrap();
    pcap.add(encodeTrapMessage("public", trap, varbindArea(values)), kAgentPort, kAgentPort);
    // A v1 trap carries no request-id, so its second column is empty.
    expected += "4\t\n";
    pcap.close();

    // If the time limit runs out, timeout exits with a nonzero status, which the exitCode checks
    // report.
    auto tshark = [&](std::vector<std::string> args) {
        std::vector<std::string> all = {kTsharkTimeLimit,
                                        "/usr/bin/tshark",
                                        "-n",
                                        "-r",
                                        file,
                                        "-d",
                                        "udp.port==" + std::to_string(kAgentPort) + ",snmp"};
        all.insert(all.end(), args.begin(), args.end());
        return testing_support::runProgram("/usr/bin/timeout", all);
    };
    testing_support::RunResult fields =
        tshark({"-T", "fields", "-e", "snmp.data", "-e", "snmp.request_id"});
    EXPECT_EQ(fields.exitCode, 0) << fields.err;
    EXPECT_EQ(fields.out, expected) << fields.err;
    // The filter prints only packets that are malformed or carry a warning or worse, so empty
    // output means that the dissector had no such complaint.
    testing_support::RunResult problems =
        tshark({"-Y", "_ws.malformed || _ws.expert.severity >= warning"});
    EXPECT_EQ(problems.exitCode, 0) << problems.err;
    EXPECT_EQ(problems.out, "");
    // Every varbind is there: the names of each message, counted.
    testing_support::RunResult names = tshark({"-T", "fields", "-e", "snmp.name"});
    // tshark prints one line per packet and joins repeated fields with commas, so a packet's names
    // number its commas plus one. Messages built from reads give 2 and those built from values
    // give 10, in the order they were added, with the trap last.
    std::string counts;
    for (size_t start = 0, end; (end = names.out.find('\n', start)) != std::string::npos;
         start = end + 1)
        counts += std::to_string(
                      std::count(names.out.begin() + start, names.out.begin() + end, ',') + 1) +
                  " ";
    EXPECT_EQ(counts, "2 2 10 2 10 10 ") << names.out;
}

}  // namespace
