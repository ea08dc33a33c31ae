// Test helpers for SNMP messages: built with our encoder from plain values, or written out by hand
// element by element, and the messages captured from net-snmp's tools.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "snmp/snmpmgr/snmp_message.h"
#include "snmp_bytes.h"

namespace snmp_messages {

using snmp_bytes::hex;
using snmp_bytes::tlv;

// A varbind with its value in memory form (see snmpmgr::encodeVarbind).
struct Varbind {
    std::vector<uint32_t> name;
    uint8_t type;
    std::string value;
};

// A 32-bit value in host order, as INTEGER-like values are held in memory.
inline std::string u32(uint32_t v) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &v, 4);
    return out;
}

// An OID value in memory form: 4 bytes per sub-identifier.
inline std::string oidBytes(const std::vector<uint32_t>& oid) {
    std::string out;
    for (uint32_t v : oid) out += u32(v);
    return out;
}

inline std::string varbindArea(const std::vector<Varbind>& varbinds) {
    std::vector<uint8_t> buffer(snmpmgr::kVarbindAreaSize * 4);
    snmpmgr::ber::Writer area(buffer.data(), buffer.size());
    for (const Varbind& vb : varbinds) {
        bool encoded = snmpmgr::encodeVarbind(area, vb.name.data(), vb.name.size(), vb.type,
                                              snmp_bytes::data(vb.value), vb.value.size());
        EXPECT_TRUE(encoded) << "type " << int(vb.type);
    }
    return std::string(reinterpret_cast<const char*>(buffer.data()), area.size());
}

// What `write` (a callable taking a Writer, returning success) puts into a large buffer.
template <typename Write>
std::string written(Write write) {
    std::vector<uint8_t> buffer(70000);
    snmpmgr::ber::Writer out(buffer.data(), buffer.size());
    EXPECT_TRUE(write(out));
    return std::string(reinterpret_cast<const char*>(buffer.data()), out.size());
}

inline std::string encode(const std::string& community, const snmpmgr::PduHeader& pdu,
                          const std::string& area) {
    return written([&](snmpmgr::ber::Writer& out) {
        return snmpmgr::encodeMessage(out, community, pdu, snmp_bytes::data(area), area.size());
    });
}

inline std::string encodeTrapMessage(const std::string& community, const snmpmgr::TrapHeader& trap,
                                     const std::string& area) {
    return written([&](snmpmgr::ber::Writer& out) {
        return snmpmgr::encodeTrap(out, community, trap, snmp_bytes::data(area), area.size());
    });
}

// The trap of the tests: enterprise 1.3.6.1.4.1.32473 from 192.0.2.7, enterpriseSpecific(6) 17, at
// a time-stamp with the top bit set.
inline const std::vector<uint32_t> kTestEnterprise{1, 3, 6, 1, 4, 1, 32473};
inline snmpmgr::TrapHeader testTrap() {
    snmpmgr::TrapHeader trap;
    trap.enterprise = kTestEnterprise.data();
    trap.enterpriseCount = kTestEnterprise.size();
    std::memcpy(trap.agentAddress, "\xc0\x00\x02\x07", 4);
    trap.genericTrap = 6;
    trap.specificTrap = 17;
    trap.timeStamp = 0x80000000;
    return trap;
}

// Written by hand, element by element.
inline const std::string kSysDescrName = hex("06 08 2b 06 01 02 01 01 01 00");
inline std::string varbind(const std::string& name, const std::string& value) {
    return tlv(0x30, name + value);
}
inline std::string message(const std::string& pdu, const std::string& version = hex("02 01 00")) {
    return tlv(0x30, version + tlv(0x04, "public") + pdu);
}
// A GetResponse with request-id 7 and no error.
inline std::string response(const std::string& varbinds) {
    return message(
        tlv(snmpmgr::kGetResponse, hex("02 01 07 02 01 00 02 01 00") + tlv(0x30, varbinds)));
}

// Sent by net-snmp 5.9.3's tools to a UDP socket and captured there:
//   snmpget -v1 -c public HOST 1.3.6.1.2.1.1.1.0 1.3.6.1.2.1.1.5.0
//   snmpgetnext -v1 -c public HOST 1.3.6.1.2.1.25.3.5.1.1
//   snmpset -v1 -c private HOST 1.3.6.1.2.1.1.5.0 s printer-7
//       1.3.6.1.4.1.32473.1.2.0 i -129  1.3.6.1.4.1.32473.1.3.0 u 4294967295
//       1.3.6.1.4.1.32473.1.4.0 a 192.0.2.7  1.3.6.1.4.1.32473.1.5.0 t 12345
//       1.3.6.1.4.1.32473.1.6.0 o 1.3.6.1.4.1.32473
//   snmptrap -v1 -c public HOST 1.3.6.1.4.1.32473 192.0.2.7 6 17 1234
//       1.3.6.1.4.1.32473.1.1.0 s hello
inline std::vector<std::string> capturedMessages() {
    return {
        hex("30 37 02 01 00 04 06 70 75 62 6c 69 63 a0 2a 02 04 55 8b 45 9e 02 01 00 02 01 00 30 "
            "1c 30 0c 06 08 2b 06 01 02 01 01 01 00 05 00 30 0c 06 08 2b 06 01 02 01 01 05 00 05 "
            "00"),
        hex("30 2b 02 01 00 04 06 70 75 62 6c 69 63 a1 1e 02 04 7b e9 f2 0b 02 01 00 02 01 00 30 "
            "10 30 0e 06 0a 2b 06 01 02 01 19 03 05 01 01 05 00"),
        hex("30 81 9f 02 01 00 04 07 70 72 69 76 61 74 65 a3 81 90 02 04 4b 4b 61 2e 02 01 00 02 "
            "01 00 30 81 81 30 15 06 08 2b 06 01 02 01 01 05 00 04 09 70 72 69 6e 74 65 72 2d 37 "
            "30 11 06 0b 2b 06 01 04 01 81 fd 59 01 02 00 02 02 ff 7f 30 14 06 0b 2b 06 01 04 01 "
            "81 fd 59 01 03 00 42 05 00 ff ff ff ff 30 13 06 0b 2b 06 01 04 01 81 fd 59 01 04 00 "
            "40 04 c0 00 02 07 30 11 06 0b 2b 06 01 04 01 81 fd 59 01 05 00 43 02 30 39 30 17 06 "
            "0b 2b 06 01 04 01 81 fd 59 01 06 00 06 08 2b 06 01 04 01 81 fd 59"),
        hex("30 3f 02 01 00 04 06 70 75 62 6c 69 63 a4 32 06 08 2b 06 01 04 01 81 fd 59 40 04 c0 "
            "00 02 07 02 01 06 02 01 11 43 02 04 d2 30 16 30 14 06 0b 2b 06 01 04 01 81 fd 59 01 "
            "01 00 04 05 68 65 6c 6c 6f"),
    };
}

}  // namespace snmp_messages
