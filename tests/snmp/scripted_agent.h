// A UDP agent driven by the test: it reads each request and answers (or not) as told.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snmp/snmpmgr/snmp_message.h"
#include "snmp_bytes.h"
#include "udp_peer.h"

namespace snmp_peers {

class ScriptedAgent {
public:
    // How long a request that should come is waited for.
    static constexpr int kRequestWaitMs = 10000;

    int port() const { return peer_.port(); }

    // The next request, decoded; false when none came within `waitMs`.
    bool receive(snmpmgr::DecodedMessage& request, int waitMs = kRequestWaitMs) {
        raw = peer_.receive(waitMs);
        return !raw.empty() && snmpmgr::decodeMessage(snmp_bytes::data(raw), raw.size(), request) ==
                                   snmpmgr::DecodeResult::Ok;
    }
    std::string raw;  // the last request's bytes

    // Answers with the request's names (or `name`), each bound to `value` as an OCTET STRING.
    void answer(const snmpmgr::DecodedMessage& request, const std::string& value,
                int32_t errorStatus = 0, uint32_t requestId = 0,
                const std::vector<uint32_t>* name = nullptr) {
        uint8_t area[1024];
        snmpmgr::ber::Writer varbinds(area, sizeof area);
        auto bind = [&](const uint32_t* oid, size_t count) {
            snmpmgr::encodeVarbind(varbinds, oid, count, snmpmgr::ber::kOctetString,
                                   reinterpret_cast<const uint8_t*>(value.data()), value.size());
        };
        if (name)
            bind(name->data(), name->size());
        else
            for (const snmpmgr::DecodedVarbind& vb : request.varbinds()) bind(vb.oid, vb.oidCount);
        snmpmgr::PduHeader pdu;
        pdu.type = snmpmgr::kGetResponse;
        pdu.requestId = requestId ? requestId : request.requestId;
        pdu.errorStatus = errorStatus;
        pdu.errorIndex = errorStatus ? 1 : 0;
        uint8_t out[2048];
        snmpmgr::ber::Writer message(out, sizeof out);
        ASSERT_TRUE(
            snmpmgr::encodeMessage(message, "public", pdu, varbinds.data(), varbinds.size()));
        sendRaw(std::string(reinterpret_cast<const char*>(out), message.size()));
    }
    // Sends from now on to whoever `other` heard last.
    void replyTo(const ScriptedAgent& other) { peer_.replyTo(other.peer_); }
    void sendRaw(const std::string& datagram) { peer_.answer(datagram); }

private:
    UdpPeer peer_;
};

}  // namespace snmp_peers
