// SNMPv1 messages: varbinds and whole messages encoded into bounded buffers; received messages
// decoded and checked.
#include "snmp/snmpmgr/snmp_message.h"

#include <cstring>

namespace snmpmgr {

using ber::Reader;
using ber::Writer;

namespace {

// These four types share one memory form, 4 bytes in host order, so encoding and decoding send
// them through one integer path and handle the other types by tag.
bool isIntegerType(uint8_t type) {
    return type == ber::kInteger || type == ber::kCounter || type == ber::kGauge ||
           type == ber::kTimeTicks;
}

// Copies instead of casting the pointer, because a value is a plain byte pointer with no promised
// alignment. The caller must already have checked that 4 bytes are there.
uint32_t load32(const uint8_t* value) {
    uint32_t bits;
    std::memcpy(&bits, value, sizeof bits);
    return bits;
}

// The tag goes along because the content length depends on the type as well as the bits:
// 0xFFFFFFFF as an INTEGER is -1 and takes one content byte, while an unsigned type cannot shorten
// it that way.
uint64_t integerElementSize(uint8_t tag, uint32_t bits) {
    return ber::elementSize(ber::integerContentSize(tag, bits));
}

// Content bytes of a value in memory form, 0 with `ok` false when it cannot be written. OID
// values are copied to `subIds` (at most ber::kMaxOidWriteCount).
uint64_t valueContentSize(uint8_t type, const uint8_t* value, uint64_t length, uint32_t* subIds,
                          size_t& subIdCount, bool& ok) {
    // A null pointer is accepted only together with length 0. The later reads rely on this: once a
    // length of 4 is confirmed, the pointer is known to be non-null.
    ok = value != nullptr || length == 0;
    if (!ok) return 0;
    if (isIntegerType(type)) {
        ok = length == 4;
        return ok ? ber::integerContentSize(type, load32(value)) : 0;
    }
    switch (type) {
        case ber::kBoolean:
            // The size is returned even when the length is wrong, so callers must look at `ok`
            // before they use the result.
            ok = length == 1;
            return 1;
        // The length passed in is not looked at here: a NULL is written without content whatever
        // it says.
        case ber::kNull:
            return 0;
        case ber::kIpAddress:
            ok = length == 4;
            return 4;
        case ber::kOctetString:
        case ber::kOpaque:
            ok = length <= ber::kMaxLength;
            return length;
        case ber::kObjectIdentifier: {
            // Four bytes make one sub-identifier, so 12 bytes give 3. The count is checked before
            // the copy loop because `subIds` has room for ber::kMaxOidWriteCount entries and no
            // more.
            subIdCount = length / 4;
            ok = length % 4 == 0 && subIdCount <= ber::kMaxOidWriteCount;
            if (!ok) return 0;
            for (size_t i = 0; i < subIdCount; ++i) subIds[i] = load32(value + 4 * i);
            uint64_t size = ber::oidContentSize(subIds, subIdCount);
            // A size of 0 from oidContentSize marks an OID that cannot be encoded.
            ok = size != 0;
            return size;
        }
        default:
            ok = false;
            return 0;
    }
}

// The header fields and varbind list of a request or response PDU.
uint64_t pduContentSize(const PduHeader& pdu, uint64_t varbindBytes) {
    // With request id 0x7FFFFFFF, both error fields 0 and 20 bytes of varbinds this is 6 + 3 + 3 +
    // 22 = 34. The terms must match what encodeMessage writes after the PDU header, since the
    // lengths in the headers come from here.
    return integerElementSize(ber::kInteger, pdu.requestId) +
           integerElementSize(ber::kInteger, static_cast<uint32_t>(pdu.errorStatus)) +
           integerElementSize(ber::kInteger, static_cast<uint32_t>(pdu.errorIndex)) +
           ber::elementSize(varbindBytes);
}

// Message content: version, community and the PDU element.
uint64_t messageContentSize(uint64_t communityLength, uint64_t pduContent) {
    // Continuing that example with a 6-byte community: 3 for the version, 8 for the community and
    // 36 for the PDU element make 47, and the outer SEQUENCE header brings the message to 49
    // bytes.
    return integerElementSize(ber::kInteger, kSnmpVersion1) + ber::elementSize(communityLength) +
           ber::elementSize(pduContent);
}

// BER puts a length in front of its content, so `messageContent` must already count everything the
// caller will write after this start, not just the version and community written here.
void writeMessageStart(Writer& out, std::string_view community, uint64_t messageContent) {
    out.header(ber::kSequence, messageContent);
    ber::writeInteger(out, ber::kInteger, kSnmpVersion1);
    out.header(ber::kOctetString, community.size());
    out.bytes(reinterpret_cast<const uint8_t*>(community.data()), community.size());
}

void writeVarbindList(Writer& out, const uint8_t* varbinds, uint64_t varbindBytes) {
    // A byte count without a pointer fails the writer instead of reading from null. With no
    // varbinds at all, an empty SEQUENCE is still written, as the PDU needs the list element.
    if (varbindBytes && !varbinds) return out.fail();
    out.header(ber::kSequence, varbindBytes);
    out.bytes(varbinds, varbindBytes);
}

}  // namespace

// Works in two passes: both contents are measured first, because the SEQUENCE header needs their
// total, and then written. An OID value is unpacked into `subIds` during measuring and written
// from there.
bool encodeVarbind(Writer& area, const uint32_t* name, size_t nameCount, uint8_t type,
                   const uint8_t* value, uint64_t length) {
    uint64_t start = area.size();
    uint32_t subIds[ber::kMaxOidWriteCount];
    size_t subIdCount = 0;
    bool ok = false;
    uint64_t valueContent = valueContentSize(type, value, length, subIds, subIdCount, ok);
    uint64_t nameContent = name ? ber::oidContentSize(name, nameCount) : 0;
    // Everything that can be refused by its content is refused before the first write, so `area`
    // needs no undoing here. A writer that had already failed is refused too.
    if (!ok || nameContent == 0 || !area.ok()) return false;
    area.header(ber::kSequence, ber::elementSize(nameContent) + ber::elementSize(valueContent));
    ber::writeOid(area, name, nameCount, nameContent);
    if (isIntegerType(type)) {
        ber::writeInteger(area, type, load32(value));
    } else if (type == ber::kObjectIdentifier) {
        ber::writeOid(area, subIds, subIdCount, valueContent);
    } else {
        area.header(type, valueContent);
        if (type != ber::kNull) area.bytes(value, valueContent);
    }
    // Lack of room shows up only now, when part of the varbind may have been written. Going back
    // to `start` keeps the varbinds encoded earlier intact.
    if (!area.ok()) {
        area.rewind(start);
        return false;
    }
    return true;
}

// The PDU type plays no part in the size, since its tag is one byte for each type, but the request
// id does: planMessages passes the longest possible one so that the real id can never make a
// message larger than planned.
uint64_t messageSize(uint64_t communityLength, const PduHeader& pdu, uint64_t varbindBytes) {
    // Bounding both inputs first keeps the sums below far from overflowing. 0 can stand for "too
    // large" because a real message is never empty.
    if (varbindBytes > ber::kMaxLength || communityLength > ber::kMaxLength) return 0;
    uint64_t pduContent = pduContentSize(pdu, varbindBytes);
    if (pduContent > ber::kMaxLength) return 0;
    // The whole message must fit the 16-bit length of a transport buffer.
    uint64_t size = ber::elementSize(messageContentSize(communityLength, pduContent));
    return size > ber::kMaxLength ? 0 : size;
}

bool encodeMessage(Writer& out, std::string_view community, const PduHeader& pdu,
                   const uint8_t* varbinds, uint64_t varbindBytes) {
    // The range test relies on the four tags being consecutive, 0xA0 to 0xA3. Traps lie outside it
    // because their PDU has other fields; encodeTrap writes them.
    if (pdu.type < kGetRequest || pdu.type > kSetRequest ||
        messageSize(community.size(), pdu, varbindBytes) == 0) {
        out.fail();
        return false;
    }
    uint64_t pduContent = pduContentSize(pdu, varbindBytes);
    writeMessageStart(out, community, messageContentSize(community.size(), pduContent));
    out.header(pdu.type, pduContent);
    ber::writeInteger(out, ber::kInteger, pdu.requestId);
    ber::writeInteger(out, ber::kInteger, static_cast<uint32_t>(pdu.errorStatus));
    ber::writeInteger(out, ber::kInteger, static_cast<uint32_t>(pdu.errorIndex));
    writeVarbindList(out, varbinds, varbindBytes);
    // A buffer that is too small is noticed only here. Unlike encodeVarbind this does not rewind,
    // so on false the caller must discard what is in `out`.
    return out.ok();
}

bool encodeTrap(Writer& out, std::string_view community, const TrapHeader& trap,
                const uint8_t* varbinds, uint64_t varbindBytes) {
    // A missing enterprise counts as size 0 and is refused below like one that cannot be encoded.
    uint64_t enterprise =
        trap.enterprise ? ber::oidContentSize(trap.enterprise, trap.enterpriseCount) : 0;
    if (enterprise == 0 || varbindBytes > ber::kMaxLength || community.size() > ber::kMaxLength) {
        out.fail();
        return false;
    }
    // The terms stand in the order of the writes below and must be changed together with them, or
    // the PDU header would announce a wrong length. The agent address is always 4 bytes of
    // content, 6 with its tag and length.
    uint64_t pduContent = ber::elementSize(enterprise) + ber::elementSize(4) +
                          integerElementSize(ber::kInteger, trap.genericTrap) +
                          integerElementSize(ber::kInteger, trap.specificTrap) +
                          integerElementSize(ber::kTimeTicks, trap.timeStamp) +
                          ber::elementSize(varbindBytes);
    uint64_t content = messageContentSize(community.size(), pduContent);
    // The same limit as in messageSize, checked before anything is written.
    if (ber::elementSize(content) > ber::kMaxLength) {
        out.fail();
        return false;
    }
    writeMessageStart(out, community, content);
    out.header(kTrap, pduContent);
    ber::writeOid(out, trap.enterprise, trap.enterpriseCount);
    out.header(ber::kIpAddress, 4);
    out.bytes(trap.agentAddress, 4);
    ber::writeInteger(out, ber::kInteger, static_cast<uint32_t>(trap.genericTrap));
    ber::writeInteger(out, ber::kInteger, static_cast<uint32_t>(trap.specificTrap));
    ber::writeInteger(out, ber::kTimeTicks, trap.timeStamp);
    writeVarbindList(out, varbinds, varbindBytes);
    return out.ok();
}

// The varbinds point into `words_` and `bytes_`, so all three are emptied together; pointers taken
// from the message earlier must not be used after this.
void DecodedMessage::clear() {
    pduType = 0;
    requestId = 0;
    errorStatus = errorIndex = 0;
    std::memset(agentAddress, 0, sizeof agentAddress);
    genericTrap = specificTrap = 0;
    timeStamp = 0;
    community_.clear();
    enterpriseCount_ = 0;
    varbinds_.clear();
    words_.clear();
    bytes_.clear();
}

namespace {

// Decoding steps with access to the message's storage. The pools are reserved up front for the
// whole message (it can never need more: every sub-identifier, INTEGER or value byte costs at
// least one byte of the message), and appends past that are refused rather than reallocated,
// so the pointers handed out stay valid.
struct Decoder {
    // These are the storage of the DecodedMessage itself. decodeMessage must reserve `words` and
    // `bytes` before the first append, because their spare capacity is the limit that the appends
    // check.
    std::vector<uint32_t>& words;
    std::vector<uint8_t>& bytes;
    // This one may reallocate while it grows: nothing points at its entries during decoding, and
    // the pointers inside them lead to the two pools.
    std::vector<DecodedVarbind>& varbinds;

    const uint32_t* addWords(const uint32_t* source, size_t count) {
        if (count > words.capacity() - words.size()) return nullptr;
        // The address is taken before the insert and stays right because the check above rules out
        // a reallocation. Null is returned only when there is no room.
        const uint32_t* at = words.data() + words.size();
        words.insert(words.end(), source, source + count);
        return at;
    }
    const uint8_t* addBytes(const Reader& content) {
        if (content.size() > bytes.capacity() - bytes.size()) return nullptr;
        const uint8_t* at = bytes.data() + bytes.size();
        bytes.insert(bytes.end(), content.data(), content.data() + content.size());
        return at;
    }

    bool value(uint8_t type, const Reader& content, DecodedVarbind& vb) {
        vb.type = type;
        if (isIntegerType(type)) {
            uint32_t bits = 0;
            if (!ber::readInteger(content, type, bits)) return false;
            // Kept in the word pool so that the 4 bytes are aligned and in host order, the same
            // form that encodeVarbind takes.
            vb.value = reinterpret_cast<const uint8_t*>(addWords(&bits, 1));
            vb.valueLength = 4;
            return vb.value != nullptr;
        }
        uint64_t size = content.size();
        switch (type) {
            case ber::kBoolean:
                if (size != 1) return false;
                break;
            case ber::kIpAddress:
                if (size != 4) return false;
                break;
            case ber::kOctetString:
            case ber::kOpaque:
                // Besides limiting the value, this keeps its length within the 16 bits of
                // `valueLength`.
                if (size > kMaxValueBytes) return false;
                break;
            case ber::kNull:
                return size == 0;
            case ber::kObjectIdentifier: {
                uint32_t subIds[kMaxValueSubIds];
                size_t count = 0;
                if (!ber::readOid(content, subIds, kMaxValueSubIds, count)) return false;
                vb.value = reinterpret_cast<const uint8_t*>(addWords(subIds, count));
                // At most 500 sub-identifiers of 4 bytes make 2000, which fits 16 bits.
                vb.valueLength = static_cast<uint16_t>(4 * count);
                return vb.value != nullptr;
            }
            default:
                // A type we do not know is accepted only without content (the exception
                // values of later SNMP versions, for example).
                return size == 0;
        }
        // An empty string is valid; its value stays null with length 0, as DecodedVarbind
        // promises.
        if (size == 0) return true;
        vb.value = addBytes(content);
        vb.valueLength = static_cast<uint16_t>(size);
        return vb.value != nullptr;
    }

    bool varbind(Reader& list) {
        Reader item, name, content;
        uint8_t type = 0;
        if (!list.expect(ber::kSequence, item) || !item.expect(ber::kObjectIdentifier, name))
            return false;
        uint32_t subIds[kMaxNameSubIds];
        size_t count = 0;
        if (!ber::readOid(name, subIds, kMaxNameSubIds, count)) return false;
        DecodedVarbind vb;
        vb.oidCount = static_cast<uint16_t>(count);
        // The name is copied to the pool because `subIds` ends with this call, while the varbind
        // outlives it.
        vb.oid = addWords(subIds, count);
        // After the value nothing may remain inside the varbind.
        if (!vb.oid || !item.next(type, content) || !item.atEnd() || !value(type, content, vb))
            return false;
        // Added only once complete, so a varbind that fails is never listed, though its name may
        // already occupy the pool; decodeMessage empties the pools in that case.
        varbinds.push_back(vb);
        return true;
    }

    // The list must be the last element of the PDU. It may be empty, but one bad varbind fails it
    // as a whole.
    bool varbindList(Reader& pdu) {
        Reader list;
        if (!pdu.expect(ber::kSequence, list) || !pdu.atEnd()) return false;
        while (!list.atEnd())
            if (!varbind(list)) return false;
        return true;
    }
};

bool readInteger(Reader& from, uint8_t tag, uint32_t& bits) {
    Reader content;
    return from.expect(tag, content) && ber::readInteger(content, tag, bits);
}

bool readSigned(Reader& from, int32_t& value) {
    uint32_t bits = 0;
    if (!readInteger(from, ber::kInteger, bits)) return false;
    // Reads the same 32 bits as signed, so 0xFFFFFFFF becomes -1.
    value = static_cast<int32_t>(bits);
    return true;
}

}  // namespace

// Checks from the outside in: the envelope, then the fields of a trap or of a request or response.
// The result tells how far it got, which decides whether a caller can still match the message to a
// request.
DecodeResult decodeMessage(const uint8_t* data, uint64_t size, DecodedMessage& out) {
    out.clear();
    if (!data) return DecodeResult::Invalid;
    Reader whole(data, size), message, community, pdu;
    int32_t version = -1;
    uint8_t pduType = 0;
    // One message fills the whole datagram; its PDU ends it.
    if (!whole.expect(ber::kSequence, message) || !whole.atEnd() || !readSigned(message, version) ||
        version != kSnmpVersion1 || !message.expect(ber::kOctetString, community) ||
        !message.next(pduType, pdu) || !message.atEnd() || pduType < kGetRequest || pduType > kTrap)
        return DecodeResult::Invalid;
    // Nothing has been stored until here, so the Invalid return above leaves `out` empty.
    out.pduType = pduType;
    out.community_.assign(reinterpret_cast<const char*>(community.data()), community.size());
    // Must come before the first append. The capacity is counted in words, so a 100-byte message
    // reserves 101 words, or 404 bytes; capacity left from a larger message is kept.
    out.words_.reserve(size + 1);
    out.bytes_.reserve(size);
    Decoder decoder{out.words_, out.bytes_, out.varbinds_};

    if (pduType == kTrap) {
        Reader enterprise, address, stamp;
        uint8_t stampTag = 0;
        uint32_t subIds[kMaxNameSubIds];
        size_t count = 0;
        // Each step consumes the next field, so the order is that of the PDU. The enterprise must
        // also be the first thing added to the pool, since enterprise() returns the pool's start.
        // The time stamp is accepted as a plain INTEGER as well as TimeTicks.
        bool ok = pdu.expect(ber::kObjectIdentifier, enterprise) &&
                  ber::readOid(enterprise, subIds, kMaxNameSubIds, count) &&
                  decoder.addWords(subIds, count) && pdu.expect(ber::kIpAddress, address) &&
                  address.size() == 4 && readSigned(pdu, out.genericTrap) &&
                  readSigned(pdu, out.specificTrap) && pdu.next(stampTag, stamp) &&
                  (stampTag == ber::kTimeTicks || stampTag == ber::kInteger) &&
                  ber::readInteger(stamp, stampTag, out.timeStamp) && decoder.varbindList(pdu);
        if (!ok) {
            out.clear();
            return DecodeResult::Invalid;
        }
        out.enterpriseCount_ = static_cast<uint16_t>(count);
        std::memcpy(out.agentAddress, address.data(), 4);
        return DecodeResult::Ok;
    }

    // Without a request id the message cannot be matched to a request, so it is dropped as
    // Invalid.
    if (!readInteger(pdu, ber::kInteger, out.requestId)) {
        out.clear();
        return DecodeResult::Invalid;
    }
    // From here on the message is known to answer a request of ours; what fails now completes
    // that request with an error instead of leaving it to time out.
    if (!readSigned(pdu, out.errorStatus) || !readSigned(pdu, out.errorIndex) ||
        out.errorStatus < 0 || out.errorStatus > kMaxErrorStatus || !decoder.varbindList(pdu)) {
        // The PDU type, community and request id are kept for the caller. The error fields may
        // hold whatever was read before the failure, so they mean nothing with InvalidContent.
        out.varbinds_.clear();
        out.words_.clear();
        out.bytes_.clear();
        return DecodeResult::InvalidContent;
    }
    return DecodeResult::Ok;
}

DecodeResult decodeResponse(const uint8_t* data, uint64_t size, DecodedMessage& out) {
    DecodeResult result = decodeMessage(data, size, out);
    // InvalidContent passes through only for a GetResponse; a GetRequest with a broken varbind
    // list, for example, comes back as Invalid.
    if (result != DecodeResult::Invalid && out.pduType != kGetResponse) {
        out.clear();
        return DecodeResult::Invalid;
    }
    return result;
}

DecodeResult decodeTrap(const uint8_t* data, uint64_t size, DecodedMessage& out) {
    DecodeResult result = decodeMessage(data, size, out);
    // A trap has no request to complete, so a partly readable message is of no use here and
    // InvalidContent becomes Invalid too.
    if (result != DecodeResult::Ok || out.pduType != kTrap) {
        out.clear();
        return DecodeResult::Invalid;
    }
    return result;
}

bool messageInTransportBuffer(const uint8_t* buffer, uint64_t bufferSize, const uint8_t*& message,
                              uint64_t& length) {
    if (!buffer || bufferSize < kTransportHeaderSize) return false;
    uint16_t offset, size;
    std::memcpy(&offset, buffer, 2);
    std::memcpy(&size, buffer + 2, 2);
    // The sum is made in 64 bits so that two large 16-bit fields cannot wrap, and the subtraction
    // relies on the size check above. In a 100-byte buffer, offset 10 and size 80 pass (90 against
    // 96) and the message starts at byte 14; size 87 fails. Bytes left over after the message are
    // allowed.
    if (uint64_t{offset} + size > bufferSize - kTransportHeaderSize) return false;
    message = buffer + kTransportHeaderSize + offset;
    length = size;
    return true;
}

// The buffer must have room for the 4 header bytes, and `length` does not count them. buildMessage
// encodes the message behind the header first and calls this afterwards, when the length is known.
void setTransportHeader(uint8_t* buffer, uint16_t length) {
    uint16_t offset = 0;
    std::memcpy(buffer, &offset, 2);
    std::memcpy(buffer + 2, &length, 2);
}

}  // namespace snmpmgr
