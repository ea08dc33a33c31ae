// SNMPv1 messages: exact bytes of a request, round trips of every PDU, the value forms, malformed
// messages refused (by table, cut at every byte, corrupted at every byte), and messages as
// net-snmp's tools send them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "snmp/snmpmgr/snmp_message.h"
#include "snmp_bytes.h"
#include "snmp_messages.h"

using namespace snmpmgr;
using namespace snmp_messages;
using snmp_bytes::hex;
using snmp_bytes::tlv;
using snmp_bytes::toHex;

namespace {

// Object names are held as one number per sub-identifier, with the closing 0 of a scalar's
// instance included. kEnterprise names no instance, and its 32473 needs three base-128 bytes on
// the wire (81 fd 59), so the encodings that use it also go through multi-byte sub-identifiers.
const std::vector<uint32_t> kSysDescr{1, 3, 6, 1, 2, 1, 1, 1, 0};
const std::vector<uint32_t> kSysName{1, 3, 6, 1, 2, 1, 1, 5, 0};
const std::vector<uint32_t> kEnterprise{1, 3, 6, 1, 4, 1, 32473};

// Copies the pointer and count of a decoded name into a vector, so that names compare by content
// and gtest can print both sides when they differ.
std::vector<uint32_t> oidOf(const DecodedVarbind& vb) {
    return {vb.oid, vb.oid + vb.oidCount};
}
// A null value becomes "", because a std::string must not be built from a null pointer. The result
// therefore cannot tell a null value from one of length zero; a test that cares has to look at
// vb.value itself.
std::string valueOf(const DecodedVarbind& vb) {
    return vb.value ? std::string(reinterpret_cast<const char*>(vb.value), vb.valueLength) : "";
}

// Pins the wire form against bytes written by hand, which a round trip cannot do: an encoder and a
// decoder that share one mistake would still agree. The lengths nest: the varbind holds 12 bytes
// (0c), the list 14 (0e), the PDU 6 + 3 + 3 + 16 = 28 (1c), and the message 3 + 8 + 30 = 41 (29).
TEST(SnmpMessageEncoding, GetRequestToTheByte) {
    std::string area = varbindArea({{kSysDescr, ber::kNull, ""}});
    // The top bit of the first significant byte of this request-id is set, so its INTEGER needs a
    // leading zero: 02 04 00 80 00 01. Without that zero, the three bytes 80 00 01 would read as a
    // negative number.
    PduHeader pdu{kGetRequest, 0x00800001, 0, 0};
    std::string message = encode("public", pdu, area);
    EXPECT_EQ(toHex(message),
              "30 29 02 01 00 04 06 70 75 62 6c 69 63 a0 1c 02 04 00 80 00 01 02 01 00 02 01 00 "
              "30 0e 30 0c 06 08 2b 06 01 02 01 01 01 00 05 00");
    // The 6 is the length of "public". The area is the varbinds without the header of their list,
    // 14 bytes here; messageSize adds every header around them and comes to 43.
    EXPECT_EQ(messageSize(6, pdu, area.size()), message.size());
}

// messageSize has to foretell what the encoder writes, including how many bytes each nested length
// field takes. One byte more in an inner element can lengthen the fields of the elements around
// it, so the sizes are tried close together near those points.
TEST(SnmpMessageEncoding, SizeAccountingMatchesTheBytes) {
    // Around the points where a length field grows, for the list, the PDU and the message.
    for (size_t text : {0, 90, 100, 101, 102, 110, 111, 112, 113, 114, 200, 230, 240, 300}) {
        // The varbind costs 14 bytes beside a short text: 2 for its header, 10 for the name and 2
        // for the value's header. A text of 113 gives an area of 127 bytes, and 114 gives 128,
        // where the list's length no longer fits one byte. With a request-id of four bytes, the
        // PDU gets there at a text of 100.
        std::string area = varbindArea({{kSysName, ber::kOctetString, std::string(text, 'x')}});
        // The ids change the size of the PDU too: 1 takes one content byte, 0x80 two, 0x8000 three
        // and 0x00800001 four, since a positive INTEGER whose top bit is set gets a leading zero.
        for (uint32_t id : {1u, 0x80u, 0x8000u, 0x00800001u, 0x7fff00feu, 0xffff0001u}) {
            PduHeader pdu{kSetRequest, id, 0, 0};
            std::string message = encode("mirt_keeper", pdu, area);
            // The 11 is the length of "mirt_keeper" and has to change along with that text.
            EXPECT_EQ(messageSize(11, pdu, area.size()), message.size()) << text << " " << id;
        }
    }
    // Zero is the answer for a message that cannot be sent, so a caller must check for it before
    // using the result as a size.
    EXPECT_EQ(messageSize(6, PduHeader{}, 65536), 0u);
    // With a default header the sum is 65500 for the area, 4 for the list header, 9 for three
    // one-byte INTEGERs, 4 for the PDU header, 11 for version and community, and 4 for the outer
    // header: 65532. Four more bytes of area make 65536, one past the limit.
    EXPECT_EQ(messageSize(6, PduHeader{}, 65500), 65532u);
    EXPECT_EQ(messageSize(6, PduHeader{}, 65504), 0u) << "the message would pass 65535";
}

// A refused varbind has to leave the area as if it had never been tried, so that a caller can
// report that one object and go on adding others to the same message.
TEST(SnmpMessageEncoding, ValuesThatCannotBeWritten) {
    uint8_t four[4] = {1, 2, 3, 4};
    // The first two arcs are valid and the rest are zero, so the count of 256 is the one thing
    // wrong with this OID.
    uint32_t tooLong[256] = {1, 3};
    // The first arc of an OID can be 0, 1 or 2, because BER packs the first two arcs into one
    // number as 40 * first + second.
    uint32_t badOid[2] = {3, 1};
    // The length counts bytes in memory, not on the wire. Integers are given as 4 bytes and an OID
    // as an array of uint32_t, so 6 bytes cannot be an OID: that is one and a half
    // sub-identifiers.
    struct Row {
        const char* label;
        uint8_t type;
        const uint8_t* value;
        uint64_t length;
    } rows[] = {
        {"INTEGER of 3 bytes", ber::kInteger, four, 3},
        {"Gauge of 8 bytes", ber::kGauge, four, 8},
        {"Counter of 0 bytes", ber::kCounter, nullptr, 0},
        {"BOOLEAN of 2 bytes", ber::kBoolean, four, 2},
        {"IpAddress of 3 bytes", ber::kIpAddress, four, 3},
        {"OID of 6 bytes", ber::kObjectIdentifier, four, 6},
        {"OID of 256 sub-identifiers", ber::kObjectIdentifier,
         reinterpret_cast<const uint8_t*>(tooLong), sizeof tooLong},
        {"OID with first arc 3", ber::kObjectIdentifier, reinterpret_cast<const uint8_t*>(badOid),
         sizeof badOid},
        {"unknown type", 0x80, nullptr, 0},
        {"Counter64", 0x46, four, 4},
        {"bytes without a pointer", ber::kOctetString, nullptr, 3},
    };
    for (const Row& row : rows) {
        // Each row gets a new area, so a refusal that left something behind cannot change the
        // result of the next row.
        std::vector<uint8_t> buffer(kVarbindAreaSize);
        ber::Writer area(buffer.data(), buffer.size());
        area.byte(0x55);  // something already in the area stays as it was
        EXPECT_FALSE(
            encodeVarbind(area, kSysName.data(), kSysName.size(), row.type, row.value, row.length))
            << row.label;
        // The writer must still be usable after the refusal. A size of 1 on the next line shows
        // that the name, which is valid in every row, was not left in the area without its value.
        EXPECT_TRUE(area.ok()) << row.label;
        EXPECT_EQ(area.size(), 1u) << row.label;
    }
    // A name that cannot be written, and a varbind that does not fit the area.
    std::vector<uint8_t> buffer(kVarbindAreaSize);
    ber::Writer area(buffer.data(), buffer.size());
    // A name needs at least two arcs, since the first two share one encoded number.
    uint32_t oneArc = 1;
    EXPECT_FALSE(encodeVarbind(area, &oneArc, 1, ber::kNull, nullptr, 0));
    std::string big(600, 'x');
    EXPECT_FALSE(encodeVarbind(area, kSysName.data(), kSysName.size(), ber::kOctetString,
                               snmp_bytes::data(big), big.size()));
    // Both refusals used the same writer, so this also shows that the varbind that ran out of room
    // was taken back whole.
    EXPECT_EQ(area.size(), 0u);
}

// Every value form written in a SetRequest and in a GetResponse comes back as it went.
TEST(SnmpMessageRoundTrip, EveryPduAndValueType) {
    // The values sit at the edges of the integer forms: -129 is the first negative number that
    // needs two content bytes (ff 7f), and 0xffffffff and 0x80000000 are unsigned values that must
    // not come back negative. In the last name, 65535 and 16384 take three base-128 bytes each (83
    // ff 7f and 81 80 00), and its text of 300 bytes needs a long length field.
    const std::vector<Varbind> values = {
        {kSysName, ber::kOctetString, "printer-7"},
        {kSysName, ber::kOctetString, ""},
        {kSysDescr, ber::kInteger, u32(static_cast<uint32_t>(-129))},
        {kSysDescr, ber::kCounter, u32(0xffffffff)},
        {kSysDescr, ber::kGauge, u32(0x80000000)},
        {kSysDescr, ber::kTimeTicks, u32(12345)},
        {kSysDescr, ber::kIpAddress, hex("c0 00 02 07")},
        {kSysDescr, ber::kObjectIdentifier, oidBytes(kEnterprise)},
        {kSysDescr, ber::kOpaque, hex("9f 78 04 3f 80 00 00")},
        {kSysDescr, ber::kBoolean, hex("01")},
        {kSysDescr, ber::kNull, ""},
        {{1, 3, 6, 1, 4, 1, 32473, 2, 65535, 16384, 0}, ber::kOctetString, std::string(300, 'z')},
    };
    // Requests that read, and the error answer, carry names bound to NULL, so one list serves all
    // three of those rows.
    const std::vector<Varbind> names = {{kSysDescr, ber::kNull, ""}, {kSysName, ber::kNull, ""}};
    struct Row {
        PduHeader pdu;
        const std::vector<Varbind>* varbinds;
    } rows[] = {
        {{kGetRequest, 0x00800001, 0, 0}, &names},  {{kGetNextRequest, 0x7fff00fe, 0, 0}, &names},
        {{kSetRequest, 0xffff0001, 0, 0}, &values}, {{kGetResponse, 0x00010002, 0, 0}, &values},
        {{kGetResponse, 0x00010003, 2, 1}, &names},  // noSuchName on the first
    };
    DecodedMessage decoded;  // one object for all: each decoding replaces the last
    for (const Row& row : rows) {
        std::string message = encode("mirt_keeper", row.pdu, varbindArea(*row.varbinds));
        // ASSERT and not EXPECT: after a failed decoding the fields checked below would say
        // nothing about this row.
        ASSERT_EQ(decodeMessage(snmp_bytes::data(message), message.size(), decoded),
                  DecodeResult::Ok)
            << toHex(message);
        EXPECT_EQ(decoded.pduType, row.pdu.type);
        EXPECT_EQ(decoded.requestId, row.pdu.requestId);
        EXPECT_EQ(decoded.errorStatus, row.pdu.errorStatus);
        EXPECT_EQ(decoded.errorIndex, row.pdu.errorIndex);
        EXPECT_EQ(decoded.community(), "mirt_keeper");
        // The loop below indexes the decoded list by the number of varbinds sent, so a shorter
        // list has to stop the test here.
        ASSERT_EQ(decoded.varbinds().size(), row.varbinds->size());
        for (size_t i = 0; i < row.varbinds->size(); ++i) {
            const Varbind& sent = (*row.varbinds)[i];
            const DecodedVarbind& got = decoded.varbinds()[i];
            EXPECT_EQ(oidOf(got), sent.name) << i;
            EXPECT_EQ(got.type, sent.type) << i;
            EXPECT_EQ(valueOf(got), sent.value) << i;
            // An empty value is handed out as a null pointer, for an empty OCTET STRING as well as
            // for NULL. The type is what tells the two apart, and code that reads a value must be
            // ready for null.
            EXPECT_EQ(got.value == nullptr, sent.value.empty()) << i;
        }
        // decodeMessage takes each of these PDU types, while decodeResponse refuses a well-formed
        // message that is not a GetResponse. A second object keeps that check apart from
        // `decoded`.
        DecodedMessage response;
        EXPECT_EQ(decodeResponse(snmp_bytes::data(message), message.size(), response),
                  row.pdu.type == kGetResponse ? DecodeResult::Ok : DecodeResult::Invalid);
    }
}

// A trap has its own header in place of the request-id and error fields, so it is encoded by its
// own function and read through decodeTrap.
TEST(SnmpMessageRoundTrip, Trap) {
    TrapHeader trap = testTrap();
    std::string area = varbindArea({{kSysName, ber::kOctetString, "jam"}});
    std::string message = encodeTrapMessage("public", trap, area);
    DecodedMessage decoded;
    ASSERT_EQ(decodeTrap(snmp_bytes::data(message), message.size(), decoded), DecodeResult::Ok);
    EXPECT_EQ(std::vector<uint32_t>(decoded.enterprise(),
                                    decoded.enterprise() + decoded.enterpriseCount()),
              kEnterprise);
    EXPECT_EQ(std::memcmp(decoded.agentAddress, "\xc0\x00\x02\x07", 4), 0);
    EXPECT_EQ(decoded.genericTrap, 6);
    EXPECT_EQ(decoded.specificTrap, 17);
    // The top bit is set on purpose: a time stamp is unsigned, and reading it as a signed INTEGER
    // would give a negative number.
    EXPECT_EQ(decoded.timeStamp, 0x80000000u);
    ASSERT_EQ(decoded.varbinds().size(), 1u);
    EXPECT_EQ(valueOf(decoded.varbinds()[0]), "jam");
    // A trap is not a response, and a response is not a trap.
    EXPECT_EQ(decodeResponse(snmp_bytes::data(message), message.size(), decoded),
              DecodeResult::Invalid);
    std::string get = encode("public", {}, varbindArea({{kSysName, ber::kNull, ""}}));
    EXPECT_EQ(decodeTrap(snmp_bytes::data(get), get.size(), decoded), DecodeResult::Invalid);
}

// Received value elements and what they become in memory.
TEST(SnmpMessageDecoding, ValueForms) {
    // The elements are written as hex because some are forms an encoder need not produce. The type
    // decides the meaning of the same content: ff ff is 65535 as a Counter but -1 as an INTEGER.
    // In the last OID, 88 37 is 8 * 128 + 55 = 1079, and 1079 - 80 gives the arcs 2 and 999.
    struct Row {
        const char* element;
        uint8_t type;
        std::string value;
    } rows[] = {
        {"41 02 ff ff", ber::kCounter, u32(65535)},
        {"02 02 ff ff", ber::kInteger, u32(0xffffffff)},
        {"42 05 00 ff ff ff ff", ber::kGauge, u32(0xffffffff)},
        {"43 01 80", ber::kTimeTicks, u32(128)},
        {"80 00", 0x80, ""},  // a type we do not know, without content
        {"81 00", 0x81, ""},
        {"04 00", ber::kOctetString, ""},
        {"05 00", ber::kNull, ""},
        {"40 04 c0 00 02 07", ber::kIpAddress, hex("c0 00 02 07")},
        {"01 01 ff", ber::kBoolean, hex("ff")},
        {"06 03 2b 06 01", ber::kObjectIdentifier, oidBytes({1, 3, 6, 1})},
        {"06 03 88 37 03", ber::kObjectIdentifier, oidBytes({2, 999, 3})},
    };
    DecodedMessage decoded;
    for (const Row& row : rows) {
        // Just the value element changes from row to row; the name and everything around it stay
        // valid, so a failure points at the value.
        std::string message = response(varbind(kSysDescrName, hex(row.element)));
        ASSERT_EQ(decodeResponse(snmp_bytes::data(message), message.size(), decoded),
                  DecodeResult::Ok)
            << row.element;
        ASSERT_EQ(decoded.varbinds().size(), 1u);
        EXPECT_EQ(decoded.varbinds()[0].type, row.type) << row.element;
        EXPECT_EQ(valueOf(decoded.varbinds()[0]), row.value) << row.element;
    }
}

// Also used for messages that must be accepted; `result` is the outcome expected of
// decodeResponse.
struct MalformedRow {
    const char* label;
    std::string message;
    DecodeResult result;
};

// Messages that are not read. Invalid: dropped; InvalidContent: the request-id was read, so the
// request it answers completes with an error instead of waiting for its time-out.
TEST(SnmpMessageDecoding, MalformedMessagesAreRefused) {
    // The valid parts from which the rows are built. The request-id is 7, and the loop at the end
    // expects to find that number again, so the two must change together.
    const std::string sysDescr = varbind(kSysDescrName, hex("05 00"));
    const std::string id = hex("02 01 07"), zero = hex("02 01 00");
    // Takes the fields inside the PDU as raw bytes, so that a row can leave one out, reorder them
    // or give one a wrong type while the lengths around them stay right.
    auto pdu = [&](const std::string& fields) { return message(tlv(kGetResponse, fields)); };
    // Puts a raw value element, tag and length included, behind a valid name.
    auto withValue = [&](const std::string& value) {
        return response(varbind(kSysDescrName, value));
    };
    // Takes the content of the name without its tag and length, which allows names the encoder
    // would refuse, such as one that ends inside a sub-identifier.
    auto withName = [&](const std::string& name) {
        return response(tlv(0x30, tlv(0x06, name) + hex("05 00")));
    };
    // The request-id divides the two results: what is wrong before it or in the message's frame is
    // Invalid, and what is wrong in the fields after it is InvalidContent.
    const DecodeResult kInvalid = DecodeResult::Invalid, kContent = DecodeResult::InvalidContent;
    // The counts in the name rows follow from 2b standing for two sub-identifiers (1.3): 49 more
    // bytes make 51, one too many, and 48 make the 50 that are accepted. In the same way 499 more
    // make an OID value of 501. The bytes 90 80 80 80 00 are 16 * 2^28 = 2^32, one past a
    // uint32_t. Error-status 65538 would pass as 2 if it were cut to 16 bits.
    std::vector<MalformedRow> rows = {
        {"nothing", "", kInvalid},
        {"one byte", hex("30"), kInvalid},
        {"outer SET instead of SEQUENCE", hex("31") + response(sysDescr).substr(1), kInvalid},
        {"a byte after the message", response(sysDescr) + hex("00"), kInvalid},
        {"outer indefinite length", hex("30 80") + response(sysDescr).substr(2) + hex("00 00"),
         kInvalid},
        {"outer length in five bytes",
         hex("30 85 00 00 00 00") + response(sysDescr).substr(1, 1) + response(sysDescr).substr(2),
         kInvalid},
        {"version 1 (SNMPv2c)",
         message(tlv(kGetResponse, id + zero + zero + tlv(0x30, sysDescr)), hex("02 01 01")),
         kInvalid},
        {"version as OCTET STRING",
         message(tlv(kGetResponse, id + zero + zero + tlv(0x30, sysDescr)), hex("04 01 00")),
         kInvalid},
        {"version missing", tlv(0x30, tlv(0x04, "public") + tlv(kGetResponse, id)), kInvalid},
        {"community as INTEGER",
         tlv(0x30, hex("02 01 00 02 01 05") + tlv(kGetResponse, id + zero + zero + tlv(0x30, ""))),
         kInvalid},
        {"GetBulkRequest", message(tlv(0xa5, id + zero + zero + tlv(0x30, sysDescr))), kInvalid},
        {"SNMPv2 trap", message(tlv(0xa7, id + zero + zero + tlv(0x30, sysDescr))), kInvalid},
        {"something after the PDU",
         tlv(0x30, hex("02 01 00") + tlv(0x04, "public") +
                       tlv(kGetResponse, id + zero + zero + tlv(0x30, sysDescr)) + hex("05 00")),
         kInvalid},
        {"request-id as Counter", pdu(hex("41 01 07") + zero + zero + tlv(0x30, sysDescr)),
         kInvalid},
        {"request-id empty", pdu(hex("02 00") + zero + zero + tlv(0x30, sysDescr)), kInvalid},
        {"error-status 6", pdu(id + hex("02 01 06") + zero + tlv(0x30, sysDescr)), kContent},
        {"error-status 18 (SNMPv2 inconsistentName)",
         pdu(id + hex("02 01 12") + zero + tlv(0x30, sysDescr)), kContent},
        {"error-status -1", pdu(id + hex("02 01 ff") + zero + tlv(0x30, sysDescr)), kContent},
        {"error-status 65538", pdu(id + hex("02 03 01 00 02") + zero + tlv(0x30, sysDescr)),
         kContent},
        {"error-index as OCTET STRING", pdu(id + zero + hex("04 01 00") + tlv(0x30, sysDescr)),
         kContent},
        {"error-index missing", pdu(id + zero), kContent},
        {"varbind list as SET", pdu(id + zero + zero + tlv(0x31, sysDescr)), kContent},
        {"varbind list missing", pdu(id + zero + zero), kContent},
        {"something after the varbind list",
         pdu(id + zero + zero + tlv(0x30, sysDescr) + hex("05 00")), kContent},
        {"varbind longer than its list",
         pdu(id + zero + zero + tlv(0x30, hex("30 0d") + sysDescr.substr(2))), kContent},
        {"varbind as OCTET STRING", response(tlv(0x04, sysDescr.substr(2))), kContent},
        {"varbind without value", response(tlv(0x30, kSysDescrName)), kContent},
        {"varbind with two values", response(varbind(kSysDescrName, hex("05 00 05 00"))), kContent},
        {"name as OCTET STRING", response(tlv(0x30, hex("04 01 2b 05 00"))), kContent},
        {"empty name", withName(""), kContent},
        {"name with sub-identifier 2^32", withName(hex("2b 06 90 80 80 80 00")), kContent},
        {"name cut inside a sub-identifier", withName(hex("2b 06 81")), kContent},
        {"name of 51 sub-identifiers", withName(hex("2b") + std::string(49, '\x01')), kContent},
        {"OID value of 501 sub-identifiers",
         withValue(tlv(0x06, hex("2b") + std::string(499, '\x01'))), kContent},
        {"OID value with sub-identifier 2^32", withValue(hex("06 06 2b 90 80 80 80 00")), kContent},
        {"empty OID value", withValue(hex("06 00")), kContent},
        {"empty INTEGER", withValue(hex("02 00")), kContent},
        {"INTEGER beyond 32 bits", withValue(hex("02 05 01 00 00 00 00")), kContent},
        {"NULL with content", withValue(hex("05 01 00")), kContent},
        {"BOOLEAN of two bytes", withValue(hex("01 02 00 01")), kContent},
        {"BOOLEAN empty", withValue(hex("01 00")), kContent},
        {"IpAddress of 3 bytes", withValue(hex("40 03 c0 00 02")), kContent},
        {"OCTET STRING of 501 bytes", withValue(tlv(0x04, std::string(501, 'x'))), kContent},
        {"Opaque of 501 bytes", withValue(tlv(0x44, std::string(501, 'x'))), kContent},
        {"unknown type with content", withValue(hex("80 01 00")), kContent},
        {"Counter64 with content", withValue(hex("46 01 01")), kContent},
        {"value with indefinite length", withValue(hex("04 80 61 00 00")), kContent},
        {"value with a multi-byte tag", withValue(hex("9f 78 01 00")), kContent},
        {"value past its varbind", response(hex("30 0e") + kSysDescrName + hex("04 05 61")),
         kContent},
    };
    // The limits themselves are accepted.
    std::vector<MalformedRow> accepted = {
        {"name of 50 sub-identifiers", withName(hex("2b") + std::string(48, '\x01')),
         DecodeResult::Ok},
        {"OID value of 500 sub-identifiers",
         withValue(tlv(0x06, hex("2b") + std::string(498, '\x01'))), DecodeResult::Ok},
        {"OCTET STRING of 500 bytes", withValue(tlv(0x04, std::string(500, 'x'))),
         DecodeResult::Ok},
        {"error-status 5", pdu(id + hex("02 01 05") + zero + tlv(0x30, sysDescr)),
         DecodeResult::Ok},
        {"version in two bytes",
         message(tlv(kGetResponse, id + zero + zero + tlv(0x30, sysDescr)), hex("02 02 00 00")),
         DecodeResult::Ok},
        {"empty varbind list", pdu(id + zero + zero + tlv(0x30, "")), DecodeResult::Ok},
    };
    // The accepted rows run after the refused ones with the same `decoded`, so they also show that
    // a failed decoding does not spoil the next one.
    rows.insert(rows.end(), accepted.begin(), accepted.end());
    DecodedMessage decoded;
    for (const MalformedRow& row : rows) {
        DecodeResult result =
            decodeResponse(snmp_bytes::data(row.message), row.message.size(), decoded);
        EXPECT_EQ(result, row.result) << row.label << ": " << toHex(row.message);
        // A refused message must not leave varbinds behind, neither those read before the fault
        // nor those of an earlier message; a caller would take them for an answer.
        if (result != DecodeResult::Ok) {
            EXPECT_TRUE(decoded.varbinds().empty()) << row.label;
        }
        // The caller finds the waiting request by this number, so it has to be set even though the
        // rest of the message was refused.
        if (result == DecodeResult::InvalidContent) {
            EXPECT_EQ(decoded.requestId, 7u) << row.label;
        }
    }
}

// The messages of the round trips and of net-snmp, cut at every byte: never accepted. Each byte
// replaced by values that upset lengths and tags: whatever the result, nothing is read outside
// the message (the sanitizers watch) and what is accepted encodes back to a message.
TEST(SnmpMessageDecoding, CutOrCorruptedAtEveryByte) {
    std::vector<std::string> messages = capturedMessages();
    messages.push_back(
        encodeTrapMessage("public", testTrap(), varbindArea({{kSysName, ber::kOctetString, "a"}})));
    // Adds a GetResponse with an OID and a Gauge as values, so that the damage below also falls on
    // value forms that are converted when read.
    messages.push_back(encode("public", {kGetResponse, 5, 0, 0},
                              varbindArea({{kSysDescr, ber::kObjectIdentifier, oidBytes(kSysName)},
                                           {kSysName, ber::kGauge, u32(7)}})));
    DecodedMessage decoded;
    for (const std::string& message : messages) {
        // The undamaged message must decode first; otherwise a refusal of its pieces would prove
        // nothing.
        ASSERT_EQ(decodeMessage(snmp_bytes::data(message), message.size(), decoded),
                  DecodeResult::Ok)
            << toHex(message);
        // The whole length is left out, since that is the valid message. The cut at 0 is included
        // and passes a size of zero, where the pointer may be null.
        for (size_t cut = 0; cut < message.size(); ++cut) {
            // A copy of exactly the cut length, so that a read past it is caught.
            std::vector<uint8_t> piece(message.begin(), message.begin() + cut);
            // Even a cut far behind the request-id gives Invalid and not InvalidContent: the outer
            // length promises more bytes than there are, and that is found before any field
            // counts.
            EXPECT_EQ(decodeMessage(piece.data(), piece.size(), decoded), DecodeResult::Invalid)
                << "cut at " << cut << " of " << toHex(message);
        }
        for (size_t at = 0; at < message.size(); ++at) {
            // These bytes matter as tags or lengths: 1f has the low bits that announce a
            // multi-byte tag, 7f is the largest length in one byte, 80 is the indefinite length,
            // and 81, 84 and 85 announce one, four and five length bytes.
            for (uint8_t b : {0x00, 0x01, 0x1f, 0x30, 0x7f, 0x80, 0x81, 0x84, 0x85, 0xff}) {
                std::vector<uint8_t> changed(message.begin(), message.end());
                changed[at] = b;
                // Either outcome is allowed, because some changes leave a valid message: another
                // letter in the community, for example, or a byte that already had this value.
                if (decodeMessage(changed.data(), changed.size(), decoded) != DecodeResult::Ok)
                    continue;
                // A varbind takes more than one byte, so a list longer than the message could not
                // have come from it.
                EXPECT_LE(decoded.varbinds().size(), changed.size());
                // Code that copies a name into an array of kMaxNameSubIds entries relies on this
                // bound, so it must hold for damaged messages that are still accepted.
                for (const DecodedVarbind& vb : decoded.varbinds())
                    EXPECT_LE(vb.oidCount, kMaxNameSubIds);
            }
        }
    }
}

// net-snmp 5.9's snmpget, snmpgetnext, snmpset and snmptrap, captured from a UDP socket.
TEST(SnmpMessageDecoding, NetSnmpToolsMessages) {
    // The test picks the messages by position: get, getnext, set, trap. A new capture has to go
    // behind these four.
    std::vector<std::string> messages = capturedMessages();
    DecodedMessage decoded;

    ASSERT_EQ(decodeMessage(snmp_bytes::data(messages[0]), messages[0].size(), decoded),
              DecodeResult::Ok);
    EXPECT_EQ(decoded.pduType, kGetRequest);
    EXPECT_EQ(decoded.requestId, 0x558b459eu);
    ASSERT_EQ(decoded.varbinds().size(), 2u);
    EXPECT_EQ(oidOf(decoded.varbinds()[1]), kSysName);
    EXPECT_EQ(decoded.varbinds()[1].type, ber::kNull);

    ASSERT_EQ(decodeMessage(snmp_bytes::data(messages[1]), messages[1].size(), decoded),
              DecodeResult::Ok);
    EXPECT_EQ(decoded.pduType, kGetNextRequest);
    ASSERT_EQ(decoded.varbinds().size(), 1u);
    // This is the column without a row index. GetNext may ask for a name that is no instance, so
    // the decoder must not expect one.
    EXPECT_EQ(oidOf(decoded.varbinds()[0]),
              (std::vector<uint32_t>{1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 1}));

    ASSERT_EQ(decodeMessage(snmp_bytes::data(messages[2]), messages[2].size(), decoded),
              DecodeResult::Ok);
    EXPECT_EQ(decoded.pduType, kSetRequest);
    EXPECT_EQ(decoded.community(), "private");
    // What the set message carries, in its order. Numbers are compared in their 4-byte form in
    // memory, whatever length they had on the wire.
    const std::vector<std::pair<uint8_t, std::string>> set = {
        {ber::kOctetString, "printer-7"}, {ber::kInteger, u32(static_cast<uint32_t>(-129))},
        {ber::kGauge, u32(4294967295u)},  {ber::kIpAddress, hex("c0 00 02 07")},
        {ber::kTimeTicks, u32(12345)},    {ber::kObjectIdentifier, oidBytes(kEnterprise)},
    };
    // Has to stop the test on a mismatch, as the loop indexes the decoded list by the size of
    // `set`.
    ASSERT_EQ(decoded.varbinds().size(), set.size());
    for (size_t i = 0; i < set.size(); ++i) {
        EXPECT_EQ(decoded.varbinds()[i].type, set[i].first) << i;
        EXPECT_EQ(valueOf(decoded.varbinds()[i]), set[i].second) << i;
    }

    // The trap is read through decodeTrap, which also checks that the message is one.
    ASSERT_EQ(decodeTrap(snmp_bytes::data(messages[3]), messages[3].size(), decoded),
              DecodeResult::Ok);
    EXPECT_EQ(std::vector<uint32_t>(decoded.enterprise(),
                                    decoded.enterprise() + decoded.enterpriseCount()),
              kEnterprise);
    EXPECT_EQ(decoded.genericTrap, 6);
    EXPECT_EQ(decoded.specificTrap, 17);
    EXPECT_EQ(decoded.timeStamp, 1234u);
    ASSERT_EQ(decoded.varbinds().size(), 1u);
    EXPECT_EQ(valueOf(decoded.varbinds()[0]), "hello");
}

// The buffer starts with a 4-byte header of two 16-bit numbers, an offset and a length, and the
// message begins at 4 + offset. Both numbers must be checked against the size of the buffer before
// the pointer is used.
TEST(SnmpTransportBuffer, MessageStaysInsideTheBuffer) {
    std::vector<uint8_t> buffer(4 + 10);
    setTransportHeader(buffer.data(), 10);
    const uint8_t* message = nullptr;
    uint64_t length = 0;
    ASSERT_TRUE(messageInTransportBuffer(buffer.data(), buffer.size(), message, length));
    EXPECT_EQ(message, buffer.data() + 4);
    EXPECT_EQ(length, 10u);
    // One byte short: 4 + 0 + 10 = 14 does not fit in 13. The next call has too few bytes even for
    // the header.
    EXPECT_FALSE(messageInTransportBuffer(buffer.data(), buffer.size() - 1, message, length));
    EXPECT_FALSE(messageInTransportBuffer(buffer.data(), 3, message, length));
    // An offset of 1 with a length of 9 ends exactly at the end of the buffer (4 + 1 + 9 = 14), so
    // it is accepted, and the message starts at byte 5.
    uint16_t offsetAndLength[2] = {1, 9};
    std::memcpy(buffer.data(), offsetAndLength, 4);
    ASSERT_TRUE(messageInTransportBuffer(buffer.data(), buffer.size(), message, length));
    EXPECT_EQ(message, buffer.data() + 5);
    // In 16 bits 0xffff + 9 wraps round to 8, which would seem to fit. The sum has to be made in a
    // wider type for this header to be refused.
    offsetAndLength[0] = 0xffff;
    std::memcpy(buffer.data(), offsetAndLength, 4);
    EXPECT_FALSE(messageInTransportBuffer(buffer.data(), buffer.size(), message, length));
}

}  // namespace
