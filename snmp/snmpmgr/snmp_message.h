// SNMPv1 messages: varbinds, requests, responses and version 1 traps written into bounded buffers,
// and received messages read back into decoded varbinds (no I/O; community strings never leave
// here except through the decoded message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/snmpmgr/ber.h"

namespace snmpmgr {

// PDU tags.
inline constexpr uint8_t kGetRequest = 0xA0;
inline constexpr uint8_t kGetNextRequest = 0xA1;
inline constexpr uint8_t kGetResponse = 0xA2;
inline constexpr uint8_t kSetRequest = 0xA3;
inline constexpr uint8_t kTrap = 0xA4;

// The only SNMP version we write and accept (version 1 is numbered 0).
inline constexpr int32_t kSnmpVersion1 = 0;
// error-status values of SNMPv1: noError(0) to genErr(5).
inline constexpr int32_t kMaxErrorStatus = 5;

// Capacities on decoding: sub-identifiers of a varbind name and of an OID value, bytes of a value.
inline constexpr size_t kMaxNameSubIds = 50;
inline constexpr size_t kMaxValueSubIds = 500;
inline constexpr uint64_t kMaxValueBytes = 500;

// The varbinds of one request are built in an area of this size.
inline constexpr uint64_t kVarbindAreaSize = 512;

// Appends SEQUENCE { name, value } to `area`. `value` is in its memory form: INTEGER, Counter,
// Gauge and TimeTicks 4 bytes in host order, BOOLEAN 1 byte, OBJECT IDENTIFIER 4 bytes (host
// order) per sub-identifier, NULL nothing, the other types their bytes. False, with `area` as it
// was, for a name or value that cannot be written: an INTEGER-like length other than 4, a BOOLEAN
// length other than 1, an IpAddress length other than 4, an OID that does not fit, an unknown type.
bool encodeVarbind(ber::Writer& area, const uint32_t* name, size_t nameCount, uint8_t type,
                   const uint8_t* value, uint64_t length);

// The header fields of a request or response PDU (requests carry error-status and error-index 0).
struct PduHeader {
    uint8_t type = kGetRequest;
    uint32_t requestId = 0;
    int32_t errorStatus = 0;
    int32_t errorIndex = 0;
};

// Size of the whole message with `varbindBytes` of encoded varbinds (0 when over kMaxLength),
// for deciding before a varbind is added whether the message would still be small enough.
uint64_t messageSize(uint64_t communityLength, const PduHeader& pdu, uint64_t varbindBytes);

// The whole message: SEQUENCE { version 0, community, PDU { request-id, error-status,
// error-index, SEQUENCE { varbinds } } }. False (and `out` failed) when it does not fit.
bool encodeMessage(ber::Writer& out, std::string_view community, const PduHeader& pdu,
                   const uint8_t* varbinds, uint64_t varbindBytes);

// The fields of a version 1 trap.
struct TrapHeader {
    const uint32_t* enterprise = nullptr;
    size_t enterpriseCount = 0;
    uint8_t agentAddress[4] = {};  // network order
    int32_t genericTrap = 0;
    int32_t specificTrap = 0;
    uint32_t timeStamp = 0;  // TimeTicks
};

bool encodeTrap(ber::Writer& out, std::string_view community, const TrapHeader& trap,
                const uint8_t* varbinds, uint64_t varbindBytes);

// One decoded varbind: the name and the value in memory form (see encodeVarbind); an OBJECT
// IDENTIFIER value has 4 bytes per sub-identifier. Pointers stay valid until the message that
// holds them is decoded into again or destroyed.
struct DecodedVarbind {
    uint16_t oidCount = 0;
    const uint32_t* oid = nullptr;
    uint8_t type = 0;
    uint16_t valueLength = 0;
    const uint8_t* value = nullptr;  // null when valueLength is 0
};

enum class DecodeResult {
    Ok,
    Invalid,         // not a message we accept: drop it
    InvalidContent,  // the PDU's header up to the request-id was read, the rest is invalid
};

// A received message. Its storage is kept between decodings, so one object decodes message after
// message without allocating once it has grown to their size.
class DecodedMessage {
public:
    uint8_t pduType = 0;
    // Request and response PDUs.
    uint32_t requestId = 0;
    int32_t errorStatus = 0;
    int32_t errorIndex = 0;
    // Traps.
    uint8_t agentAddress[4] = {};
    int32_t genericTrap = 0;
    int32_t specificTrap = 0;
    uint32_t timeStamp = 0;

    // The community as received. It is a secret: never write it to a log or trace.
    std::string_view community() const { return community_; }
    const uint32_t* enterprise() const { return words_.data(); }
    uint16_t enterpriseCount() const { return enterpriseCount_; }
    const std::vector<DecodedVarbind>& varbinds() const { return varbinds_; }

    // Forgets the message (the storage stays for the next one).
    void clear();

private:
    friend DecodeResult decodeMessage(const uint8_t* data, uint64_t size, DecodedMessage& out);

    std::string community_;
    uint16_t enterpriseCount_ = 0;
    std::vector<DecodedVarbind> varbinds_;
    // Sub-identifiers and INTEGER-like values (4-byte aligned), and the other value bytes; the
    // varbinds point into these once decoding has finished.
    std::vector<uint32_t> words_;
    std::vector<uint8_t> bytes_;
};

// Any SNMPv1 message: GetRequest, GetNextRequest, GetResponse, SetRequest or Trap. On failure no
// varbinds are kept; with InvalidContent the request-id (and the PDU type) are.
DecodeResult decodeMessage(const uint8_t* data, uint64_t size, DecodedMessage& out);
// A GetResponse: any other PDU type is Invalid.
DecodeResult decodeResponse(const uint8_t* data, uint64_t size, DecodedMessage& out);
// A version 1 Trap: any other PDU type, or a failure anywhere, is Invalid.
DecodeResult decodeTrap(const uint8_t* data, uint64_t size, DecodedMessage& out);

// The transport's buffer: a 16-bit offset and a 16-bit length (host order), then bytes; the
// message starts 4 + offset bytes in and is length bytes long.
inline constexpr uint64_t kTransportHeaderSize = 4;
// The message inside a transport buffer of `bufferSize` bytes; false when the buffer is shorter
// than its header or offset and length point past its end.
bool messageInTransportBuffer(const uint8_t* buffer, uint64_t bufferSize, const uint8_t*& message,
                              uint64_t& length);
// Writes the header of a buffer whose message follows it directly (offset 0).
void setTransportHeader(uint8_t* buffer, uint16_t length);

}  // namespace snmpmgr
