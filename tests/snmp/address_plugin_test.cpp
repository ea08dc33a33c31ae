// Address records byte by byte, the addresses of services, and plug-ins found by kind in a
// folder of fake plug-ins and loaded into the 256 slots.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "snmp/taskrt/taskrt.h"
#include "test_home.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the record as it lies in memory, so comparisons cover its fields, unused bytes and total
// size.
template <typename Record>
Bytes bytesOf(const Record& r) {
    auto* p = reinterpret_cast<const unsigned char*>(&r);
    return Bytes(p, p + sizeof r);
}

// Vectors are equal only at equal length, so comparing with the result also checks the size of the
// record.
Bytes padded(Bytes head, size_t size) {
    head.resize(size, 0);
    return head;
}

// Protocol and port stay 0; the service functions have to fill them in.
Auaddr ipAddress() {
    Auaddr a{};
    a.family = AUSRVC_AF_INET;
    const unsigned char ip[] = {192, 168, 1, 20};
    std::memcpy(a.in.addr, ip, 4);
    return a;
}

TEST(Addresses, AnSnmpAddressIsByteExactInBothRecords) {
    Auaddr in = ipAddress(), snmp{};
    ASSERT_EQ(AuSrvcMakeAddrByService(AUSRVC_SOCK_DGRAM, 1, &in, &snmp), 0);
    // Protocol and family are stored low byte first, the port high byte first: 0 * 256 + 161. With
    // these 10 bytes given, 44 zeros must follow in the 54-byte record and 24 in the 34-byte one.
    Bytes expected = {17, 0, 2, 0, 0, 161, 192, 168, 1, 20};  // UDP, family 2, port 161
    EXPECT_EQ(bytesOf(snmp), padded(expected, 54));
    Ovaddr ov{};
    ASSERT_EQ(AuSrvcAuaddrToOvaddr(&snmp, &ov), 0);
    EXPECT_EQ(bytesOf(ov), padded(expected, 34));
    // The way back has to restore the longer record in full, zeros included.
    Auaddr back{};
    ASSERT_EQ(AuSrvcOvaddrToAuaddr(&ov, &back), 0);
    EXPECT_EQ(bytesOf(back), bytesOf(snmp));
    EXPECT_EQ(AuSrvcGetAddrID(&back), static_cast<DWORD>(AUSRVC_AF_INET));
}

TEST(Addresses, ServicesSetProtocolAndPortByFamilyAndSocketType) {
    Auaddr ipx{};
    ipx.family = AUSRVC_AF_IPX;
    Auaddr at{};
    at.family = AUSRVC_AF_APPLETALK;
    Auaddr local{};
    local.family = AUSRVC_AF_LOCALPORT;
    local.local.port = 3;
    // One row per call. Where `result` is a failure, `protocol` and `port` are placeholders that
    // the loop does not compare.
    struct Case {
        Auaddr in;
        INT socketType, service;
        LONG result;
        WORD protocol;
        Bytes port;  // the port or socket bytes as stored
    } cases[] = {
        {ipAddress(), AUSRVC_SOCK_DGRAM, 1, 0, 17, {0, 161}},
        {ipAddress(), AUSRVC_SOCK_DGRAM, 2, 0, 17, {0, 162}},
        {ipAddress(), AUSRVC_SOCK_STREAM, 1, AUSRVC_FAILURE, 0, {}},
        {ipAddress(), AUSRVC_SOCK_DGRAM, 11, 0, 17, {0xB9, 0xB9}},  // 47545
        {ipAddress(), AUSRVC_SOCK_STREAM, 11, 0, 6, {0xB9, 0xB9}},
        {ipAddress(), AUSRVC_SOCK_STREAM, 12, 0, 6, {0, 0}},
        {ipAddress(), AUSRVC_SOCK_DGRAM, 3, AUSRVC_FAILURE, 0, {}},
        {ipx, AUSRVC_SOCK_DGRAM, 1, 0, 1000, {0x90, 0x0F}},
        {ipx, AUSRVC_SOCK_DGRAM, 2, 0, 1000, {0x90, 0x10}},
        {ipx, AUSRVC_SOCK_DGRAM, 11, 0, 1000, {0xB9, 0xB9}},
        {ipx, AUSRVC_SOCK_STREAM, 12, AUSRVC_FAILURE, 0, {}},
        {at, AUSRVC_SOCK_DGRAM, 1, AUSRVC_FAILURE, 0, {}},
        {local, AUSRVC_SOCK_DGRAM, 1, 0, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        Auaddr out{};
        SCOPED_TRACE(testing::Message() << "family " << c.in.family << " type " << c.socketType
                                        << " service " << c.service);
        ASSERT_EQ(AuSrvcMakeAddrByService(c.socketType, c.service, &c.in, &out), c.result);
        // After an expected failure the contents of `out` are left unchecked.
        if (c.result != 0) continue;
        EXPECT_EQ(out.protocol, c.protocol);
        Bytes all = bytesOf(out);
        // Protocol and family fill the first four bytes, and the IP port follows at once. For IPX
        // the network number (4 bytes) and the node (6) come between: 4 + 10 = 14.
        size_t at = c.in.family == AUSRVC_AF_IPX ? 14 : 4;  // the IPX socket lies at byte 14
        EXPECT_EQ(Bytes(all.begin() + at, all.begin() + at + 2), c.port);
    }
}

TEST(Addresses, LocalPortsCarryNameNumberAndFlagsOtherFamiliesFail) {
    Ovaddr ov{};
    ov.protocol = 0;
    ov.local.family = AUSRVC_AF_LOCALPORT;
    ov.local.flags = 0x0102;
    std::strcpy(ov.local.name, "LPT12:");
    Auaddr au{};
    ASSERT_EQ(AuSrvcOvaddrToAuaddr(&ov, &au), 0);
    // The short record was given just a name, so the number 12 has to come from the digits in
    // "LPT12:".
    EXPECT_EQ(au.local.port, 12);
    EXPECT_EQ(au.local.flags, 0x0102);
    EXPECT_STREQ(au.local.name, "LPT12:");
    Ovaddr back{};
    ASSERT_EQ(AuSrvcAuaddrToOvaddr(&au, &back), 0);
    EXPECT_EQ(bytesOf(back), bytesOf(ov));

    // These 41 characters cannot fit, since the whole short record has 34 bytes.
    std::strcpy(au.local.name, "a port name too long for the short record");
    EXPECT_EQ(AuSrvcAuaddrToOvaddr(&au, &back), AUSRVC_FAILURE) << "never cut short";
    au.family = 0x9807;
    EXPECT_EQ(AuSrvcAuaddrToOvaddr(&au, &back), AUSRVC_FAILURE);
    EXPECT_EQ(AuSrvcOvaddrToAuaddr(nullptr, &au), AUSRVC_FAILURE);
}

// The temporary home serves as the install folder, so a search without a folder of its own looks
// among the fake files made here.
class PlugIns : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("PORTWISE_INSTALL_DIR", home.path().c_str(), 1);
        // For the kind with ending .mdh just b.mdh and A.MDH count, whatever their case. "mdh" has
        // no dot, "x.mdhx" has a longer ending, and folder.mdh, made below, is a directory.
        for (const char* name : {"b.mdh", "A.MDH", "c.dev", "mdh", "x.mdhx"})
            testing_support::writeFile(home.path() + "/" + name, "fake");
        mkdir((home.path() + "/folder.mdh").c_str(), 0755);
    }
    // Keeps the temporary folder's path from reaching later tests in this process.
    void TearDown() override { unsetenv("PORTWISE_INSTALL_DIR"); }
    // Every file a search for `kind` gives, or none when the first call fails.
    std::vector<std::string> findAll(DWORD kind, const char* folder, bool ex) {
        // Carries the search from call to call, so one record serves the whole loop. The kind is
        // set once, for the first call; each hit must leave it at 0, and the next call continues
        // from there.
        AUSRVC_FINDPLUGIN find{};
        find.kindId = kind;
        std::vector<std::string> found;
        while ((ex ? AuSrvcFindPlugInEx(&find, folder) : AuSrvcFindPlugIn(&find)) == 0) {
            EXPECT_EQ(find.kindId, 0u);
            found.push_back(find.path);
        }
        // Closing must succeed even when the first call found nothing.
        EXPECT_EQ(AuSrvcFindPlugInClose(&find), 0);
        return found;
    }
    testing_support::TempHome home;
};

TEST_F(PlugIns, FoundByKindInTheLibrarysFolderOrAGivenOne) {
    // A plain search gives bare file names, while the one with a folder puts that folder and a
    // backslash in front.
    EXPECT_EQ(findAll(300, nullptr, false), (std::vector<std::string>{"A.MDH", "b.mdh"}));
    EXPECT_EQ(findAll(1, nullptr, false), std::vector<std::string>{"c.dev"});
    std::string folder = home.path();
    EXPECT_EQ(findAll(300, folder.c_str(), true),
              (std::vector<std::string>{folder + "\\A.MDH", folder + "\\b.mdh"}));
    EXPECT_TRUE(findAll(200, nullptr, false).empty()) << "no mom files";
    EXPECT_TRUE(findAll(7, nullptr, false).empty()) << "no such kind";
    EXPECT_EQ(AuSrvcFindPlugIn(nullptr), AUSRVC_FAILURE);
}

TEST(PlugInSlots, LoadResolvesNamesIntoSlotsAndTheLastStopFreesThem) {
    testing_support::TempHome home;
    std::string library = testing_support::binFolder() + "/testplugins/testmod.mon";
    AUSRVC_LOADPLUGIN load{};
    std::strcpy(load.path, library.c_str());
    // A name the library lacks does not fail the load: its entry comes back null, so callers must
    // check each entry they use.
    const LPCSTR names[] = {"testmodAnswer", "noSuchEntry"};
    FARPROC entries[2] = {};
    ASSERT_EQ(AuSrvcLoadPlugIn(&load, 2, names, entries), 0);
    EXPECT_EQ(load.slot, 1u);
    EXPECT_NE(entries[0], nullptr);
    EXPECT_EQ(entries[1], nullptr);
    EXPECT_EQ(AuSrvcFreePlugIn(load.slot), 0);
    EXPECT_EQ(AuSrvcFreePlugIn(load.slot), AUSRVC_FAILURE) << "freed twice";
    // Slots are numbered from 1 to 256, so 0 and 257 lie just outside on either side.
    EXPECT_EQ(AuSrvcFreePlugIn(0), AUSRVC_FAILURE);
    EXPECT_EQ(AuSrvcFreePlugIn(257), AUSRVC_FAILURE);

    AUSRVC_LOADPLUGIN missing{};
    std::strcpy(missing.path, "/nowhere/none.mdh");
    EXPECT_EQ(AuSrvcLoadPlugIn(&missing, 0, nullptr, nullptr), AUSRVC_FAILURE);
    EXPECT_EQ(missing.slot, 0u);

    // 256 slots; the 257th load fails and keeps nothing loaded.
    for (DWORD i = 1; i <= AUSRVC_PLUGIN_SLOTS; ++i) {
        // Slot 1 was freed above, so the numbering starts there again. Each load of the same
        // library takes a slot of its own.
        ASSERT_EQ(AuSrvcLoadPlugIn(&load, 0, nullptr, nullptr), 0);
        ASSERT_EQ(load.slot, i);
    }
    EXPECT_EQ(AuSrvcLoadPlugIn(&load, 0, nullptr, nullptr), AUSRVC_FAILURE);
    // The last good load left 256 here, so the failed call itself must have set the 0.
    EXPECT_EQ(load.slot, 0u);

    // A single start and stop, so this stop is the last one. It must also free the slots that were
    // loaded before the start.
    ASSERT_EQ(AuSrvcStartup(), 0);
    ASSERT_EQ(AuSrvcShutdown(), 0);
    // The first, a middle and the last slot are tried; a refusal means that the slot is already
    // empty.
    for (DWORD slot : {1u, 128u, 256u})
        EXPECT_EQ(AuSrvcFreePlugIn(slot), AUSRVC_FAILURE) << "the last stop freed slot " << slot;
}

}  // namespace
