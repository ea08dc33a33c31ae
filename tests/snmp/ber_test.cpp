// BER primitives: the encodings as tables of exact bytes, and what the readers accept and refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snmp/snmpmgr/ber.h"
#include "snmp_bytes.h"

using namespace snmpmgr;
using snmp_bytes::hex;
using snmp_bytes::toHex;

namespace {

// Only the first w.size() bytes are taken, so the zeros filling the rest of a test's buffer stay
// out of the comparison. The tests call it once the write is known to have succeeded.
std::string written(const std::vector<uint8_t>& buffer, const ber::Writer& w) {
    return std::string(reinterpret_cast<const char*>(buffer.data()), w.size());
}

// The rows stand on both sides of each change of form: 127 is the last length that fits in one
// byte, 128 needs 81 and one byte, 256 needs 82 and two. Only headers are written here, with no
// content after them.
TEST(BerEncoding, LengthFields) {
    struct Row {
        uint64_t length;
        const char* header;
    } rows[] = {{0, "04 00"},      {127, "04 7f"},       {128, "04 81 80"},
                {255, "04 81 ff"}, {256, "04 82 01 00"}, {65535, "04 82 ff ff"}};
    for (const Row& row : rows) {
        std::vector<uint8_t> buffer(8);
        ber::Writer w(buffer.data(), buffer.size());
        w.header(ber::kOctetString, row.length);
        ASSERT_TRUE(w.ok()) << row.length;
        EXPECT_EQ(toHex(written(buffer, w)), row.header) << row.length;
        // elementSize() takes a content length and counts the header too, while w.size() holds the
        // header alone. For a length of 128 that is 3 + 128 = 131.
        EXPECT_EQ(ber::elementSize(row.length), w.size() + row.length) << row.length;
    }
    // Three length bytes would make a header of 5 bytes, which fits in these 8, so the refusal
    // comes from the length and not from lack of room.
    std::vector<uint8_t> buffer(8);
    ber::Writer w(buffer.data(), buffer.size());
    w.header(ber::kOctetString, 65536);
    EXPECT_FALSE(w.ok()) << "no length above 65535 is ever written";
}

// The tag decides how the same 32 bits are written. An INTEGER is signed, so 0xffffffff is -1 and
// takes one byte, ff. A Gauge is unsigned, so the same bits need a leading 00 to keep the top bit
// from reading as a sign, and take five bytes.
TEST(BerEncoding, IntegersInTheirShortestForm) {
    struct Row {
        uint8_t tag;
        uint32_t bits;
        const char* bytes;
    } rows[] = {
        {ber::kInteger, 0, "02 01 00"},
        {ber::kInteger, 127, "02 01 7f"},
        {ber::kInteger, 128, "02 02 00 80"},
        {ber::kInteger, static_cast<uint32_t>(-128), "02 01 80"},
        {ber::kInteger, static_cast<uint32_t>(-129), "02 02 ff 7f"},
        {ber::kInteger, static_cast<uint32_t>(-1), "02 01 ff"},
        {ber::kInteger, 0x800000, "02 04 00 80 00 00"},
        {ber::kInteger, 0x00800001, "02 04 00 80 00 01"},  // a request-id
        {ber::kInteger, 0x7fffffff, "02 04 7f ff ff ff"},
        {ber::kInteger, 0x80000000, "02 04 80 00 00 00"},
        {ber::kGauge, 0xffffffff, "42 05 00 ff ff ff ff"},
        {ber::kGauge, 0x7fffffff, "42 04 7f ff ff ff"},
        {ber::kCounter, 0x80, "41 02 00 80"},
        {ber::kCounter, 0x7f, "41 01 7f"},
        {ber::kTimeTicks, 0, "43 01 00"},
        {ber::kTimeTicks, 0x8000, "43 03 00 80 00"},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> buffer(8);
        ber::Writer w(buffer.data(), buffer.size());
        ber::writeInteger(w, row.tag, row.bits);
        ASSERT_TRUE(w.ok());
        EXPECT_EQ(toHex(written(buffer, w)), row.bytes) << std::hex << row.bits;
        // The size worked out beforehand must equal what was written: a Gauge of 0xffffffff has 5
        // content bytes, and with its two header bytes makes 7.
        EXPECT_EQ(ber::elementSize(ber::integerContentSize(row.tag, row.bits)), w.size());
    }
}

// The first two arcs share one value, 40 * first + second, and each value is written in groups of
// seven bits with the high bit set on all but the last byte. For 2.999 that is 1079 = 8 * 128 +
// 55, so 88 37.
TEST(BerEncoding, ObjectIdentifiers) {
    struct Row {
        std::vector<uint32_t> oid;
        const char* bytes;  // empty: not written
    } rows[] = {
        {{1, 3, 6, 1, 2, 1, 1, 1, 0}, "06 08 2b 06 01 02 01 01 01 00"},
        {{1, 3, 16384}, "06 04 2b 81 80 00"},
        {{1, 3, 127, 128}, "06 04 2b 7f 81 00"},
        {{1, 3, 0xffffffff}, "06 06 2b 8f ff ff ff 7f"},
        {{0, 39}, "06 01 27"},
        {{2, 999, 3}, "06 03 88 37 03"},  // arc 2 takes second arcs above 39
        {{1}, ""},                        // one arc has no encoding
        {{3, 1}, ""},
        {{1, 40}, ""},
        {{0, 40}, ""},
    };
    for (const Row& row : rows) {
        // The longest encoding in the table is 10 bytes, so a refused row is refused for its arcs
        // and not for space.
        std::vector<uint8_t> buffer(128);
        ber::Writer w(buffer.data(), buffer.size());
        bool ok = ber::writeOid(w, row.oid.data(), row.oid.size());
        EXPECT_EQ(ok, *row.bytes != 0) << row.bytes;
        if (ok) {
            EXPECT_EQ(toHex(written(buffer, w)), row.bytes);
        }
    }
}

TEST(BerEncoding, ObjectIdentifierLimits) {
    // 100 content bytes are written, 101 are not; 255 sub-identifiers are, 256 are not.
    std::vector<uint32_t> oid{1, 3};
    // 32 bits need five groups of seven, so each of these takes five bytes. The first two arcs,
    // 1.3, share the single byte 2b.
    oid.insert(oid.end(), 19, 0xffffffff);  // 1 + 19 * 5 = 96 bytes
    // 28 bits fill exactly four groups, which brings the content to the limit.
    oid.push_back(0x0fffffff);              // + 4 = 100
    EXPECT_EQ(ber::oidContentSize(oid.data(), oid.size()), 100u);
    // The last sub-identifier now takes five bytes instead of four, 101 in all, and a size of 0 is
    // how oidContentSize() refuses.
    oid.back() = 0xffffffff;
    EXPECT_EQ(ber::oidContentSize(oid.data(), oid.size()), 0u);

    std::vector<uint32_t> counted(255, 1);
    counted[0] = 1, counted[1] = 3;
    // Arcs 1 and 3 share one byte and the other 97 take one each: 1 + 97 = 98, below the limit of
    // 100 bytes.
    counted.resize(99);  // 98 one-byte sub-identifiers after the first byte: 98 bytes
    EXPECT_EQ(ber::oidContentSize(counted.data(), counted.size()), 98u);
    std::vector<uint32_t> tooMany(256, 0);
    EXPECT_EQ(ber::oidContentSize(tooMany.data(), tooMany.size()), 0u);

    // A writer too small keeps what fitted and reports the failure.
    std::vector<uint8_t> small(5);
    // The whole element needs 10 bytes, 2 of header and 8 of content. The failure shows both in
    // the result of writeOid() and afterwards in ok().
    ber::Writer w(small.data(), small.size());
    uint32_t sysDescr[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
    EXPECT_FALSE(ber::writeOid(w, sysDescr, 9));
    EXPECT_FALSE(w.ok());
}

// Reading one element out of `bytes`: the tag and the content, or refused.
struct ElementRow {
    const char* label;
    const char* bytes;
    bool accepted;
    // Refused rows leave this and the content at their defaults, as neither is compared for them.
    uint8_t tag = 0;
    const char* content = "";
};

TEST(BerDecoding, ElementHeaders) {
    // Readers take more than the writer produces: a long form is accepted where the short one
    // would do, with leading zero bytes, up to four length bytes. The row with five is refused
    // although its length is 1 and its content is there. Tags whose low five bits are all set (1f,
    // 5f, 9f) announce further tag bytes and are refused in each class listed.
    const ElementRow rows[] = {
        {"short form", "04 02 61 62", true, 0x04, "61 62"},
        {"long form, one byte", "04 81 02 61 62", true, 0x04, "61 62"},
        {"long form, four bytes", "04 84 00 00 00 01 61", true, 0x04, "61"},
        {"empty content", "05 00", true, 0x05, ""},
        {"context tag", "80 00", true, 0x80, ""},
        {"content shorter than its length", "04 03 61 62", false},
        {"indefinite length", "30 80 05 00 00 00", false},
        {"five length bytes", "04 85 00 00 00 00 01 61", false},
        {"length 65536", "04 83 01 00 00", false},
        {"length bytes cut off", "04 82 01", false},
        {"tag without length", "04", false},
        {"nothing", "", false},
        {"universal tag 0", "00 00", false},
        {"universal multi-byte tag", "1f 01 00", false},
        {"context multi-byte tag", "9f 01 01 00", false},
        {"application multi-byte tag", "5f 01 01 00", false},
    };
    for (const ElementRow& row : rows) {
        std::string bytes = hex(row.bytes);
        ber::Reader reader(snmp_bytes::data(bytes), bytes.size()), content;
        uint8_t tag = 0;
        bool accepted = reader.next(tag, content);
        EXPECT_EQ(accepted, row.accepted) << row.label;
        // A wrong verdict has already been reported above, and a refused element has no tag or
        // content to compare.
        if (!accepted || !row.accepted) continue;
        EXPECT_EQ(tag, row.tag) << row.label;
        EXPECT_EQ(toHex({reinterpret_cast<const char*>(content.data()), content.size()}),
                  row.content)
            << row.label;
        // next() must step over the content as well as the header, since each accepted row holds
        // exactly one element.
        EXPECT_TRUE(reader.atEnd()) << row.label;
    }
}

TEST(BerDecoding, ElementsNestWithinTheirParent) {
    // The inner element claims 3 bytes, but its parent holds only 2 after the inner header,
    // although the buffer goes on.
    std::string bytes = hex("30 04 04 03 61 62 63");
    ber::Reader reader(snmp_bytes::data(bytes), bytes.size()), sequence, inner;
    ASSERT_TRUE(reader.expect(ber::kSequence, sequence));
    EXPECT_FALSE(sequence.expect(ber::kOctetString, inner));
    // The parent itself running past the end of the buffer.
    std::string past = hex("30 05 04 03 61 62");
    // The sequence claims 5 bytes and only 4 follow its header, so it is refused before anything
    // inside it is read.
    ber::Reader short_(snmp_bytes::data(past), past.size());
    EXPECT_FALSE(short_.expect(ber::kSequence, sequence));
    // expect() refuses another tag.
    ber::Reader again(snmp_bytes::data(bytes), bytes.size());
    // The element is well formed and complete, so only its tag, 30 where 04 is asked for, can be
    // the reason.
    EXPECT_FALSE(again.expect(ber::kOctetString, inner));
}

// readInteger() gets the content without its header, and the tag says how to extend it: ff ff is
// 65535 as a Counter and -1 as an INTEGER, 80 is 128 as TimeTicks and -128 as an INTEGER. Content
// longer than four bytes passes only if the extra leading bytes repeat the sign, as in ff 80 00 00
// 00, or are zeros for an unsigned type.
TEST(BerDecoding, Integers) {
    struct Row {
        uint8_t tag;
        const char* content;
        bool accepted;
        uint32_t bits = 0;
    } rows[] = {
        {ber::kCounter, "ff ff", true, 65535},
        {ber::kInteger, "ff ff", true, 0xffffffff},
        {ber::kInteger, "80", true, static_cast<uint32_t>(-128)},
        {ber::kInteger, "00 80", true, 128},
        {ber::kInteger, "7f ff ff", true, 0x7fffff},
        {ber::kTimeTicks, "80", true, 128},
        {ber::kGauge, "ff ff ff ff", true, 0xffffffff},
        {ber::kInteger, "ff ff ff ff", true, 0xffffffff},
        {ber::kGauge, "00 ff ff ff ff", true, 0xffffffff},
        {ber::kInteger, "00 00 00 00 01", true, 1},
        {ber::kInteger, "ff 80 00 00 00", true, 0x80000000},
        {ber::kCounter, "00 00 00 00 00 00 00 07", true, 7},
        {ber::kInteger, "", false},
        // Longer than 4 bytes with a value in the leading bytes: refused instead of cut.
        {ber::kInteger, "01 00 00 00 00", false},
        {ber::kCounter, "01 00 00 00 00", false},
        {ber::kInteger, "00 80 00 00 00", false},  // +2^31 is not a 32-bit INTEGER
        {ber::kInteger, "ff 7f ff ff ff", false},
    };
    for (const Row& row : rows) {
        std::string bytes = hex(row.content);
        // No row expects this value, so a reader that accepts without storing a result fails the
        // comparison.
        uint32_t bits = 0xdeadbeef;
        bool accepted =
            ber::readInteger(ber::Reader(snmp_bytes::data(bytes), bytes.size()), row.tag, bits);
        // The tag is cast because a uint8_t would be printed as a character.
        EXPECT_EQ(accepted, row.accepted) << int(row.tag) << ": " << row.content;
        if (accepted && row.accepted) {
            EXPECT_EQ(bits, row.bits) << row.content;
        }
    }
}

// The first value is split back into two arcs: below 40 the first arc is 0, below 80 it is 1, and
// from 80 on it is 2 with the rest as second arc. So 79 gives 1.39, 80 gives 2.0 and 1079 gives
// 2.999. Padding with 80 bytes is accepted, but a value of 2^32 or more is refused.
TEST(BerDecoding, ObjectIdentifiers) {
    struct Row {
        const char* label;
        std::string content;
        // Counted in sub-identifiers, not bytes. As the first byte yields two, 2b and 48 more
        // bytes give exactly 50, and 49 more give 51, one too many.
        size_t capacity;
        std::vector<uint32_t> oid;  // empty: refused
    } rows[] = {
        {"sysDescr.0", hex("2b 06 01 02 01 01 01 00"), 50, {1, 3, 6, 1, 2, 1, 1, 1, 0}},
        {"first value 0", hex("00"), 50, {0, 0}},
        {"first value 39", hex("27"), 50, {0, 39}},
        {"first value 40", hex("28"), 50, {1, 0}},
        {"first value 79", hex("4f"), 50, {1, 39}},
        {"first value 80 is arc 2", hex("50"), 50, {2, 0}},
        {"first value 1079 is 2.999", hex("88 37 03"), 50, {2, 999, 3}},
        {"sub-identifier 65535", hex("2b 83 ff 7f"), 50, {1, 3, 65535}},
        {"sub-identifier 16384", hex("2b 81 80 00"), 50, {1, 3, 16384}},
        {"padded sub-identifier", hex("2b 80 80 80 80 80 01"), 50, {1, 3, 1}},
        {"sub-identifier 65536", hex("2b 84 80 00"), 50, {1, 3, 65536}},
        {"a Linux host's device row", hex("2b 8c 80 00"), 50, {1, 3, 196608}},
        {"sub-identifier 2^32 - 1", hex("2b 8f ff ff ff 7f"), 50, {1, 3, 4294967295u}},
        {"sub-identifier 2^32", hex("2b 90 80 80 80 00"), 50, {}},
        {"first value above 65535", hex("84 80 00"), 50, {2, 65456}},
        {"first value 2^32", hex("90 80 80 80 00"), 50, {}},
        {"huge sub-identifier", hex("2b ff ff ff ff ff ff 7f"), 50, {}},
        {"last sub-identifier cut off", hex("2b 06 81"), 50, {}},
        {"first sub-identifier cut off", hex("81"), 50, {}},
        {"empty", "", 50, {}},
        {"exactly the capacity", hex("2b") + std::string(48, '\x01'), 50, {}},
        {"one over the capacity", hex("2b") + std::string(49, '\x01'), 50, {}},
    };
    // This row's 50 values, 1.3 and then 48 ones, are filled in here instead of in the table. It
    // is found by its label, so the two texts must stay the same; with its list left empty the row
    // would count as refused.
    for (Row& row : rows) {
        if (std::string(row.label) != "exactly the capacity") continue;
        row.oid.assign(50, 1);
        row.oid[0] = 1, row.oid[1] = 3;
    }
    for (const Row& row : rows) {
        // The 8 elements beyond the capacity told to readOid() give room behind the limit, and the
        // filler is a value no row expects.
        std::vector<uint32_t> out(row.capacity + 8, 0xdeadbeef);
        size_t count = 99;
        bool accepted = ber::readOid(ber::Reader(snmp_bytes::data(row.content), row.content.size()),
                                     out.data(), row.capacity, count);
        EXPECT_EQ(accepted, !row.oid.empty()) << row.label;
        if (!accepted || row.oid.empty()) continue;
        // Cutting the output to the reported count lets one comparison check both the number of
        // sub-identifiers and their values.
        out.resize(count);
        EXPECT_EQ(out, row.oid) << row.label;
    }
}

}  // namespace
