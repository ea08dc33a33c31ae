// boardmibinfo: the description of MIB id 0x7000, the network board's objects under the maker's
// enterprise (1.3.6.1.4.1.32473.2); supplied with the MIB description service. Each object's
// number is the arc after 2.
#include "snmp/mibinfo/mib_info.h"
#include "win/module.h"

namespace {

constexpr WORD kBoardMibId = 0x7000;
constexpr WORD kBoardPrefix[] = {1, 3, 6, 1, 4, 1, 32473, 0};

constexpr WORD S = kMibSyntaxOctetString;
constexpr WORD kVar = kMibSizeVariable;

constexpr MibRow kRows[] = {
    {0x70000003, mibObject<2, 3>(S, kVar)},   // MAC address, 12 hexadecimal characters
    {0x70000004, mibObject<2, 4>(S, kVar)},   // board text
    {0x70000005, mibObject<2, 5>(S, kVar)},   // printer name
    {0x7000002F, mibObject<2, 47>(S, kVar)},  // product text
};

constexpr auto kRecords = mibRecordsOf(kRows);
constexpr auto kHandles = mibHandlesOf(kRows);

void boardMibInfoExit() {}

constexpr MibDescription kBoardDescription = {kBoardPrefix,     kMibDescriptionFormat,
                                              kBoardMibId,      kRecords.data(),
                                              kHandles.data(),  static_cast<DWORD>(kHandles.size()),
                                              &boardMibInfoExit};

}  // namespace

PORTWISE_MIB_DESCRIPTION(kBoardDescription)
