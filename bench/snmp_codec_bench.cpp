// SNMP codec benchmark: encoding and decoding one GetResponse of 10 varbinds of mixed types, with
// our codec (encodeVarbind and encodeMessage, decodeResponse) and with net-snmp's library (a PDU
// built with snmp_pdu_add_variable and snmp_build, read back with snmp_parse) on the same message,
// in one run. Before timing, each side's bytes are read back by both decoders and checked against
// the values. Prints operations per second and the ratios.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "rates.h"
#include "snmp/snmpmgr/snmp_message.h"

namespace {

using namespace snmpmgr;

// One varbind of the answer, with its value in our memory form (INTEGER-like values 4 bytes in
// host order, OID values 4 bytes per sub-identifier).
struct Value {
    std::vector<uint32_t> name;
    uint8_t type;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> word(uint32_t v) {
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &v, 4);
    return out;
}

std::vector<uint8_t> text(const char* s) {
    return std::vector<uint8_t>(s, s + std::strlen(s));
}

std::vector<uint8_t> oidValue(const std::vector<uint32_t>& oid) {
    std::vector<uint8_t> out;
    for (uint32_t v : oid) {
        std::vector<uint8_t> w = word(v);
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}

// What a printer answers to a status poll: system group, interface counters, printer status.
std::vector<Value> printerAnswer() {
    return {
        {{1, 3, 6, 1, 2, 1, 1, 1, 0},
         ber::kOctetString,
         text("Example LaserWriter 9000 Series, firmware 2.4.1")},
        {{1, 3, 6, 1, 2, 1, 1, 2, 0},
         ber::kObjectIdentifier,
         oidValue({1, 3, 6, 1, 4, 1, 32473, 1, 9})},
        {{1, 3, 6, 1, 2, 1, 1, 3, 0}, ber::kTimeTicks, word(8640123)},
        {{1, 3, 6, 1, 2, 1, 1, 5, 0}, ber::kOctetString, text("front-desk")},
        {{1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 1}, ber::kCounter, word(0xC0FFEE12)},
        {{1, 3, 6, 1, 2, 1, 2, 2, 1, 5, 1}, ber::kGauge, word(100000000)},
        {{1, 3, 6, 1, 2, 1, 4, 20, 1, 1, 192, 0, 2, 7}, ber::kIpAddress, {192, 0, 2, 7}},
        {{1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 1, 1}, ber::kInteger, word(3)},
        {{1, 3, 6, 1, 2, 1, 43, 11, 1, 1, 9, 1, 1}, ber::kInteger, word(static_cast<uint32_t>(-3))},
        {{1, 3, 6, 1, 2, 1, 25, 3, 2, 1, 3, 1}, ber::kOctetString, text("Example printer")},
    };
}

constexpr const char* kCommunity = "public";
constexpr uint32_t kRequestId = 0x00A30017;
constexpr size_t kBufferSize = 1500;

// ---- ours ----

// The whole message into `out`; its size, 0 on failure.
size_t encodeOurs(const std::vector<Value>& values, uint8_t* out) {
    uint8_t area[kBufferSize];
    ber::Writer varbinds(area, sizeof area);
    for (const Value& v : values)
        if (!encodeVarbind(varbinds, v.name.data(), v.name.size(), v.type, v.bytes.data(),
                           v.bytes.size()))
            return 0;
    PduHeader pdu;
    pdu.type = kGetResponse;
    pdu.requestId = kRequestId;
    ber::Writer message(out, kBufferSize);
    if (!encodeMessage(message, kCommunity, pdu, varbinds.data(), varbinds.size())) return 0;
    return message.size();
}

bool sameAsOurs(const DecodedMessage& m, const std::vector<Value>& values) {
    if (m.requestId != kRequestId || m.errorStatus != 0 || m.community() != kCommunity ||
        m.varbinds().size() != values.size())
        return false;
    for (size_t i = 0; i < values.size(); ++i) {
        const DecodedVarbind& vb = m.varbinds()[i];
        const Value& v = values[i];
        if (vb.type != v.type || vb.valueLength != v.bytes.size() ||
            std::vector<uint32_t>(vb.oid, vb.oid + vb.oidCount) != v.name ||
            std::memcmp(vb.value, v.bytes.data(), v.bytes.size()) != 0)
            return false;
    }
    return true;
}

// ---- net-snmp ----

// The values as libsnmp takes them: names and OID values as arrays of its `oid`.
struct NetSnmpValue {
    std::vector<oid> name;
    u_char type;
    std::vector<oid> objid;  // OID values
};

std::vector<NetSnmpValue> forNetSnmp(const std::vector<Value>& values) {
    std::vector<NetSnmpValue> out;
    for (const Value& v : values) {
        NetSnmpValue n{std::vector<oid>(v.name.begin(), v.name.end()), v.type, {}};
        if (v.type == ber::kObjectIdentifier)
            for (size_t i = 0; i < v.bytes.size(); i += 4) {
                uint32_t sub = 0;
                std::memcpy(&sub, v.bytes.data() + i, 4);
                n.objid.push_back(sub);
            }
        out.push_back(std::move(n));
    }
    return out;
}

netsnmp_pdu* netSnmpPdu(const std::vector<Value>& values, const std::vector<NetSnmpValue>& names) {
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_RESPONSE);
    pdu->version = SNMP_VERSION_1;
    pdu->reqid = kRequestId;
    // snmp_send would copy the session's community into the PDU; snmp_build does not.
    pdu->community_len = std::strlen(kCommunity);
    pdu->community = static_cast<u_char*>(std::malloc(pdu->community_len));
    std::memcpy(pdu->community, kCommunity, pdu->community_len);
    for (size_t i = 0; i < values.size(); ++i) {
        const NetSnmpValue& n = names[i];
        if (n.type == ber::kObjectIdentifier)
            snmp_pdu_add_variable(pdu, n.name.data(), n.name.size(), n.type, n.objid.data(),
                                  n.objid.size() * sizeof(oid));
        else
            snmp_pdu_add_variable(pdu, n.name.data(), n.name.size(), n.type, values[i].bytes.data(),
                                  values[i].bytes.size());
    }
    return pdu;
}

// libsnmp builds from the end of its buffer backwards: the message is the last `length` bytes.
struct NetSnmpBuffer {
    u_char* data = static_cast<u_char*>(std::malloc(kBufferSize));
    size_t size = kBufferSize;
    ~NetSnmpBuffer() { std::free(data); }
};

// The message built into `buffer`; its size, 0 on failure.
size_t encodeNetSnmp(netsnmp_session& session, const std::vector<Value>& values,
                     const std::vector<NetSnmpValue>& names, NetSnmpBuffer& buffer,
                     const u_char*& message) {
    netsnmp_pdu* pdu = netSnmpPdu(values, names);
    size_t length = 0;
    int result = snmp_build(&buffer.data, &buffer.size, &length, &session, pdu);
    snmp_free_pdu(pdu);
    message = buffer.data + buffer.size - length;
    return result == 0 ? length : 0;
}

// A received message read into a new PDU, as libsnmp reads what arrives; null on failure.
netsnmp_pdu* decodeNetSnmp(netsnmp_session& session, const uint8_t* data, size_t length) {
    auto* pdu = static_cast<netsnmp_pdu*>(std::calloc(1, sizeof(netsnmp_pdu)));
    if (snmp_parse(nullptr, &session, pdu, const_cast<u_char*>(data), length) != 0) {
        snmp_free_pdu(pdu);
        return nullptr;
    }
    return pdu;
}

bool sameAsNetSnmp(const netsnmp_pdu* pdu, const std::vector<Value>& values) {
    if (!pdu || pdu->command != SNMP_MSG_RESPONSE || pdu->reqid != static_cast<long>(kRequestId) ||
        pdu->errstat != 0 || pdu->community_len != std::strlen(kCommunity) ||
        std::memcmp(pdu->community, kCommunity, pdu->community_len) != 0)
        return false;
    const netsnmp_variable_list* vb = pdu->variables;
    for (const Value& v : values) {
        if (!vb || vb->type != v.type ||
            std::vector<uint32_t>(vb->name, vb->name + vb->name_length) != v.name)
            return false;
        std::vector<uint8_t> bytes;
        switch (v.type) {
            case ber::kInteger:
            case ber::kCounter:
            case ber::kGauge:
            case ber::kTimeTicks:
                bytes = word(static_cast<uint32_t>(*vb->val.integer));
                break;
            case ber::kObjectIdentifier:
                bytes = oidValue(std::vector<uint32_t>(vb->val.objid,
                                                       vb->val.objid + vb->val_len / sizeof(oid)));
                break;
            default:
                bytes.assign(vb->val.string, vb->val.string + vb->val_len);
        }
        if (bytes != v.bytes) return false;
        vb = vb->next_variable;
    }
    return vb == nullptr;
}

// ---- timing ----

void report(const char* what, double ours, double netSnmp) {
    std::printf("  %-8s ours %9.0f/s   libsnmp %9.0f/s   (ours / libsnmp %.2f)\n", what, ours,
                netSnmp, ours / netSnmp);
}

}  // namespace

int main() {
    const std::vector<Value> values = printerAnswer();
    const std::vector<NetSnmpValue> names = forNetSnmp(values);
    netsnmp_session session;
    snmp_sess_init(&session);
    session.version = SNMP_VERSION_1;
    session.community = reinterpret_cast<u_char*>(const_cast<char*>(kCommunity));
    session.community_len = std::strlen(kCommunity);

    // Both encodings, each read back by both decoders.
    uint8_t ours[kBufferSize];
    size_t oursSize = encodeOurs(values, ours);
    NetSnmpBuffer theirBuffer;
    const u_char* built = nullptr;
    size_t theirsSize = encodeNetSnmp(session, values, names, theirBuffer, built);
    const std::vector<uint8_t> theirCopy(built, built + theirsSize);  // the buffer is reused
    const uint8_t* theirs = theirCopy.data();
    if (oursSize == 0 || theirsSize == 0) {
        std::fprintf(stderr,
                     "snmp_codec_bench: the answer does not encode (ours %zu, libsnmp %zu)\n",
                     oursSize, theirsSize);
        return 1;
    }
    DecodedMessage decoded;
    for (auto [data, size, who] : {std::tuple{static_cast<const uint8_t*>(ours), oursSize, "ours"},
                                   std::tuple{theirs, theirsSize, "libsnmp's"}}) {
        bool oursReads =
            decodeResponse(data, size, decoded) == DecodeResult::Ok && sameAsOurs(decoded, values);
        netsnmp_pdu* pdu = decodeNetSnmp(session, data, size);
        bool theirsReads = sameAsNetSnmp(pdu, values);
        if (pdu) snmp_free_pdu(pdu);
        if (!oursReads || !theirsReads) {
            std::fprintf(stderr,
                         "snmp_codec_bench: %s encoding does not read back (ours %d, libsnmp %d)\n",
                         who, oursReads, theirsReads);
            return 1;
        }
    }
    bool identical = oursSize == theirsSize && std::memcmp(ours, theirs, oursSize) == 0;

    volatile size_t sink = 0;
    uint8_t out[kBufferSize];
    auto [oursEncode, theirsEncode] = bench::bestRates(
        [&] { sink = sink + encodeOurs(values, out); },
        [&] {
            const u_char* message = nullptr;
            sink = sink + encodeNetSnmp(session, values, names, theirBuffer, message);
        });
    // Each side reads the bytes it wrote; the engine keeps one decoded message for all answers.
    auto [oursDecode, theirsDecode] = bench::bestRates(
        [&] {
            decodeResponse(ours, oursSize, decoded);
            sink = sink + decoded.varbinds().size();
        },
        [&] {
            netsnmp_pdu* pdu = decodeNetSnmp(session, theirs, theirsSize);
            sink = sink + (pdu ? 1 : 0);
            if (pdu) snmp_free_pdu(pdu);
        });

    std::printf(
        "SNMP codec, GetResponse of 10 varbinds (%zu bytes ours, %zu libsnmp, %s; one thread):\n",
        oursSize, theirsSize, identical ? "byte for byte the same" : "same values");
    report("encode", oursEncode, theirsEncode);
    report("decode", oursDecode, theirsDecode);
    return 0;
}
