// mib2info: the description of MIB id 0x0004, the standard MIB-II (RFC 1213) system and
// interface objects that ordinary agents answer; supplied with the MIB description service.
// Object numbers are given by the handle table: sysName 0x04, sysDescr 0x0A and ifPhysAddress
// 0x0E are fixed by their callers, the others take free numbers near them.
#include "snmp/mibinfo/mib_info.h"
#include "win/module.h"

namespace {

constexpr WORD kMib2Id = 0x0004;
constexpr WORD kMib2Prefix[] = {1, 3, 6, 1, 2, 1, 0};

constexpr WORD I = kMibSyntaxInteger, S = kMibSyntaxOctetString, O = kMibSyntaxObjectId,
               G = kMibSyntaxGauge, T = kMibSyntaxTimeTicks;
constexpr WORD kInt = kMibSizeInteger, kVar = kMibSizeVariable;

constexpr DWORD sysContact = 0x00040003, sysName = 0x00040004, sysLocation = 0x00040005,
                sysServices = 0x00040006, sysDescr = 0x0004000A, sysObjectID = 0x0004000B,
                sysUpTime = 0x0004000C, ifPhysAddress = 0x0004000E, ifNumber = 0x0004000F,
                ifTable = 0x00040010, ifIndex = 0x00040011, ifDescr = 0x00040012,
                ifType = 0x00040013, ifMtu = 0x00040014, ifSpeed = 0x00040015,
                ifAdminStatus = 0x00040016, ifOperStatus = 0x00040017;

constexpr MibRow kRows[] = {
    {sysDescr, mibObject<1, 1>(S, kVar)},
    {sysObjectID, mibObject<1, 2>(O, kVar)},
    {sysUpTime, mibObject<1, 3>(T, kInt)},
    {sysContact, mibObject<1, 4>(S, kVar)},
    {sysName, mibObject<1, 5>(S, kVar)},
    {sysLocation, mibObject<1, 6>(S, kVar)},
    {sysServices, mibObject<1, 7>(I, kInt)},
    {ifNumber, mibObject<2, 1>(I, kInt)},
    {ifTable, mibTable<2, 2>(MibIndex<ifIndex>{})},
    {ifIndex, mibObject<2, 2, 1, 1>(I, kInt)},
    {ifDescr, mibObject<2, 2, 1, 2>(S, kVar)},
    {ifType, mibObject<2, 2, 1, 3>(I, kInt)},
    {ifMtu, mibObject<2, 2, 1, 4>(I, kInt)},
    {ifSpeed, mibObject<2, 2, 1, 5>(G, kInt)},
    {ifPhysAddress, mibObject<2, 2, 1, 6>(S, kMibSizeHardwareAddress)},
    {ifAdminStatus, mibObject<2, 2, 1, 7>(I, kInt)},
    {ifOperStatus, mibObject<2, 2, 1, 8>(I, kInt)},
};

constexpr auto kRecords = mibRecordsOf(kRows);
constexpr auto kHandles = mibHandlesOf(kRows);

void mib2InfoExit() {}

constexpr MibDescription kMib2Description = {kMib2Prefix,     kMibDescriptionFormat,
                                             kMib2Id,         kRecords.data(),
                                             kHandles.data(), static_cast<DWORD>(kHandles.size()),
                                             &mib2InfoExit};

}  // namespace

PORTWISE_MIB_DESCRIPTION(kMib2Description)
