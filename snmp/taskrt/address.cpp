// The address records Auaddr and Ovaddr: conversion between them and the addresses of services.
#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "snmp/taskrt/internal.h"
#include "win/module.h"

namespace taskrt {
namespace {

// Converts between the two address record layouts, fills in the port or socket that a service
// number calls for, and asks the transport for a local address. Network families are copied as raw
// bytes, while local ports go field by field because their port number is rebuilt from the name.
// The conversions and the service call build their result in a local record and store it only on
// success, so refused input leaves the caller's record untouched. The local address query clears
// the record on failure instead.
constexpr WORD kSnmpPort = 161, kSnmpTrapPort = 162, kService11Port = 47545;
constexpr WORD kIpxSnmpSocket = 0x900F, kIpxSnmpTrapSocket = 0x9010;
// The datagram transport and its call that fills the local address of a family.
constexpr const char* kTransportModule = "nettrans";
constexpr WORD kTransportLocalAddressOrdinal = 170;
using LocalAddressProc = LONG (*)(DWORD addressId, DWORD unused, DWORD value, Auaddr* address);

bool copiedFamily(WORD family) {
    return family == AUSRVC_AF_INET || family == AUSRVC_AF_INET6 || family == AUSRVC_AF_IPX ||
           family == AUSRVC_AF_APPLETALK;
}

// The first run of digits in a port name ("LPT2:" gives 2), 0 when there is none.
WORD portNumberOf(const char* name, size_t size) {
    size_t i = 0;
    while (i < size && name[i] && !std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
    // The value stops growing once it passes 65535, so a long run of digits cannot wrap round to a
    // plausible port: "LPT65535:" gives 65535 and "LPT65536:" gives 0.
    unsigned value = 0;
    for (; i < size && std::isdigit(static_cast<unsigned char>(name[i])); ++i)
        value = value > 0xFFFF ? value : value * 10 + static_cast<unsigned>(name[i] - '0');
    return static_cast<WORD>(value > 0xFFFF ? 0 : value);
}

// Copies a terminated name into a field; false when it does not fit.
template <size_t N>
bool copyName(CHAR (&to)[N], const char* from, size_t fromSize) {
    size_t length = strnlen(from, fromSize);
    // A name of exactly N characters is refused too, as the terminator needs the last place.
    if (length >= N) return false;
    std::memcpy(to, from, length);
    to[length] = 0;
    return true;
}

}  // namespace
}  // namespace taskrt

using namespace taskrt;

extern "C" {

// The port number of a local port is not carried over; only its name, flags and family are.
// AuSrvcOvaddrToAuaddr derives the number from the name again.
LONG AuSrvcAuaddrToOvaddr(const Auaddr* in, Ovaddr* out) {
    if (!in || !out) return AUSRVC_FAILURE;
    Ovaddr result{};
    result.protocol = in->protocol;
    if (copiedFamily(in->family)) {
        std::memcpy(result.raw, in->raw, sizeof result.raw);
    } else if (in->family == AUSRVC_AF_LOCALPORT) {
        result.local.family = in->local.family;
        result.local.flags = in->local.flags;
        if (!copyName(result.local.name, in->local.name, sizeof in->local.name))
            return AUSRVC_FAILURE;
    } else {
        return AUSRVC_FAILURE;
    }
    *out = result;
    return 0;
}

LONG AuSrvcOvaddrToAuaddr(const Ovaddr* in, Auaddr* out) {
    if (!in || !out) return AUSRVC_FAILURE;
    Auaddr result{};
    result.protocol = in->protocol;
    if (copiedFamily(in->family)) {
        // The size is that of the Ovaddr side in both directions; whatever the Auaddr holds beyond
        // it stays zero from the initialisation.
        std::memcpy(result.raw, in->raw, sizeof in->raw);
    } else if (in->family == AUSRVC_AF_LOCALPORT) {
        result.local.family = in->local.family;
        result.local.flags = in->local.flags;
        result.local.port = portNumberOf(in->local.name, sizeof in->local.name);
        if (!copyName(result.local.name, in->local.name, sizeof in->local.name))
            return AUSRVC_FAILURE;
    } else {
        return AUSRVC_FAILURE;
    }
    *out = result;
    return 0;
}

// The host part of the input is kept, and in and out may be the same record because the work is
// done on a copy. Services 1 and 2 exist for datagrams only, while 11 and 12 on INET also accept
// other socket types, which are then marked as TCP.
LONG AuSrvcMakeAddrByService(INT socketType, INT service, const Auaddr* in, Auaddr* out) {
    if (!in || !out) return AUSRVC_FAILURE;
    bool datagram = socketType == AUSRVC_SOCK_DGRAM;
    Auaddr result = *in;
    switch (in->family) {
        case AUSRVC_AF_INET: {
            WORD port;
            if (service == 1 || service == 2) {
                if (!datagram) return AUSRVC_FAILURE;
                port = service == 1 ? kSnmpPort : kSnmpTrapPort;
            } else if (service == 11 || service == 12) {
                port = service == 11 ? kService11Port : 0;
            } else {
                return AUSRVC_FAILURE;
            }
            result.protocol = datagram ? AUSRVC_PROTO_UDP : AUSRVC_PROTO_TCP;
            // The port is stored in network byte order: 161 is 0x00A1 and lies in memory as the
            // bytes 00 A1.
            result.in.port = htons(port);
            break;
        }
        case AUSRVC_AF_IPX: {
            if (!datagram) return AUSRVC_FAILURE;
            WORD socket;
            switch (service) {
                case 1:
                    socket = kIpxSnmpSocket;
                    break;
                case 2:
                    socket = kIpxSnmpTrapSocket;
                    break;
                case 11:
                    socket = kService11Port;
                    break;
                case 12:
                    socket = 0;
                    break;
                default:
                    return AUSRVC_FAILURE;
            }
            result.protocol = AUSRVC_PROTO_IPX;
            result.ipx.socket = htons(socket);
            break;
        }
        // Neither the service nor the socket type is looked at here: the name stays and only the
        // port number is cleared.
        case AUSRVC_AF_LOCALPORT:
            result.local.port = 0;
            break;
        default:  // AppleTalk and the rest
            return AUSRVC_FAILURE;
    }
    *out = result;
    return 0;
}

DWORD AuSrvcGetAddrID(const Auaddr* address) {
    return address ? address->family : 0;
}

LONG AuSrvcGetLocalAddress(DWORD family, DWORD value, Auaddr* address) {
    if (!address) return AUSRVC_FAILURE;
    *address = Auaddr{};
    // The transport is reached by its ordinal, as the manager reaches it: it is not linked here.
    HMODULE transport = LoadLibraryA(kTransportModule);
    if (!transport) return AUSRVC_FAILURE;
    auto fill = reinterpret_cast<LocalAddressProc>(
        GetProcAddress(transport, MAKEINTRESOURCEA(kTransportLocalAddressOrdinal)));
    // The library stays loaded just for this call, so the function pointer must not be kept beyond
    // the FreeLibrary that follows.
    LONG result = fill ? fill(family, 0, value, address) : AUSRVC_FAILURE;
    FreeLibrary(transport);
    // Positive codes of the transport are folded into 0; a negative one clears the record again,
    // since the call may have filled part of it.
    if (result >= 0) return 0;
    *address = Auaddr{};
    return AUSRVC_FAILURE;
}

}  // extern "C"
