// vendormibinfo: the description of the maker's private MIB (MIB id 0x1000, enterprise 32473,
// 1.3.6.1.4.1.32473.1): the objects this system reads, with the tables and index columns they
// need; records grouped by subtree in OID order, numbered by the handle table.
//
// Numbering rules for what no caller places:
// - Tables and index columns that only exist to carry a column get object numbers from 0xF000
//   upwards, away from the maker's own numbers.
// - An object without a known OID takes its object number as the arc after 1 (E.1.N). When it is
//   read as a column (with an index), E.1.N is its table, E.1.N.1 the entry, E.1.N.1.1 an INTEGER
//   index column and E.1.N.1.2 the object itself.
#include "snmp/mibinfo/mib_info.h"
#include "win/module.h"

namespace {

constexpr WORD kVendorMibId = 0x1000;
constexpr WORD kVendorPrefix[] = {1, 3, 6, 1, 4, 1, 32473, 0};

constexpr WORD I = kMibSyntaxInteger, S = kMibSyntaxOctetString, A = kMibSyntaxIpAddress;
constexpr WORD kInt = kMibSizeInteger, kVar = kMibSizeVariable, kIp = 4;

// Tables and index columns of our own numbering.
constexpr DWORD kBoardTable = 0x1000F000, kBoardIndex = 0x1000F001;
constexpr DWORD kLprCapabilityTable = 0x1000F002, kLprCapabilityAddress = 0x1000F003;
constexpr DWORD kIppPathTable = 0x1000F004, kIppPathIndex = 0x1000F005;
constexpr DWORD kLpdQueueTable = 0x1000F006, kLpdQueueAddress = 0x1000F007,
                kLpdQueueIndex = 0x1000F008;
constexpr DWORD kPrinterStateTable = 0x1000F009, kPrinterStateIndex = 0x1000F00A;
constexpr DWORD kPrinterStatusTable = 0x1000F00B;
constexpr DWORD kLprIdentityTable = 0x1000F00C, kLprIdentityIndex = 0x1000F00D;

// Objects the system reads.
constexpr DWORD kProductText = 0x10000000;          // discovery: product text
constexpr DWORD kDeviceName = 0x10000001;           // discovery: device name
constexpr DWORD kDeviceState = 0x10000002;          // discovery: state; property 1
constexpr DWORD kBoardText = 0x1000001E;            // discovery; LPR capability query
constexpr DWORD kLpdQueueName = 0x1000005B;         // property 2
constexpr DWORD kPrinterStatusColumn = 0x10000290;  // discovery: state 8
constexpr DWORD kPrinterStateValue = 0x1000018A;    // discovery: state 3
constexpr DWORD kLpdQueueColumn = 0x10000336;       // property 3
constexpr DWORD kIppPath = 0x1000043D;              // property 513
constexpr DWORD kLprByteCount = 0x100004A4;         // LPR capability query
constexpr DWORD kLprQueueCapability = 0x100004A5;   // LPR capability query
constexpr DWORD kLprIdentity = 0x10000318;          // LPR capability query (E.1.792.1.2)

constexpr MibRow kRows[] = {
    // 1.1.1: the device
    {kProductText, mibObject<1, 1, 1, 1>(S, kVar)},
    {kDeviceName, mibObject<1, 1, 1, 2>(S, kVar)},
    {kDeviceState, mibObject<1, 1, 1, 3>(I, kInt)},
    // 1.3.1.1: the network board
    {kBoardTable, mibTable<1, 3, 1, 1>(MibIndex<kBoardIndex>{})},
    {kBoardText, mibObject<1, 3, 1, 1, 1, 1>(S, kVar)},
    {kBoardIndex, mibObject<1, 3, 1, 1, 1, 2>(I, kInt)},
    // 1.3.3.1.9: LPR capabilities per printer address, and the proposed queue
    {kLprCapabilityTable, mibTable<1, 3, 3, 1, 9, 1>(MibIndex<kLprCapabilityAddress>{})},
    {kLprCapabilityAddress, mibObject<1, 3, 3, 1, 9, 1, 1, 1>(A, kIp)},
    {kLprByteCount, mibObject<1, 3, 3, 1, 9, 1, 1, 4>(I, kInt)},
    {kLpdQueueName, mibObject<1, 3, 3, 1, 9, 3>(S, kVar)},
    // 1.3.3.1.15.1.2.1.2: IPP paths
    {kIppPathTable, mibTable<1, 3, 3, 1, 15, 1, 2, 1, 2>(MibIndex<kIppPathIndex>{})},
    {kIppPathIndex, mibObject<1, 3, 3, 1, 15, 1, 2, 1, 2, 1, 1>(I, kInt)},
    {kIppPath, mibObject<1, 3, 3, 1, 15, 1, 2, 1, 2, 1, 3>(S, kVar)},
    // 1.3.3.51.9.1: LPD queues per printer address and queue number
    {kLpdQueueTable, mibTable<1, 3, 3, 51, 9, 1>(MibIndex<kLpdQueueAddress, kLpdQueueIndex>{})},
    {kLpdQueueAddress, mibObject<1, 3, 3, 51, 9, 1, 1, 1>(A, kIp)},
    {kLpdQueueColumn, mibObject<1, 3, 3, 51, 9, 1, 1, 2>(S, kVar)},
    {kLpdQueueIndex, mibObject<1, 3, 3, 51, 9, 1, 1, 3>(I, kInt)},
    {kLprQueueCapability, mibObject<1, 3, 3, 51, 9, 1, 1, 6>(I, kInt)},
    // 1.5.1.4: printer state values
    {kPrinterStateTable, mibTable<1, 5, 1, 4>(MibIndex<kPrinterStateIndex>{})},
    {kPrinterStateIndex, mibObject<1, 5, 1, 4, 1, 1>(I, kInt)},
    {kPrinterStateValue, mibObject<1, 5, 1, 4, 1, 6>(I, kInt)},
    // 1.5.5.1.1: printer status, indexed by its own first column
    {kPrinterStatusTable, mibTable<1, 5, 5, 1, 1>(MibIndex<kPrinterStatusColumn>{})},
    {kPrinterStatusColumn, mibObject<1, 5, 5, 1, 1, 1, 1>(I, kInt)},
    // 1.792: the LPR identity object (no known OID; numbered by the rule above)
    {kLprIdentityTable, mibTable<1, 792>(MibIndex<kLprIdentityIndex>{})},
    {kLprIdentityIndex, mibObject<1, 792, 1, 1>(I, kInt)},
    {kLprIdentity, mibObject<1, 792, 1, 2>(S, kVar)},
};

constexpr auto kRecords = mibRecordsOf(kRows);
constexpr auto kHandles = mibHandlesOf(kRows);

void vendorMibInfoExit() {}

constexpr MibDescription kVendorDescription = {
    kVendorPrefix,     kMibDescriptionFormat, kVendorMibId,
    kRecords.data(),   kHandles.data(),       static_cast<DWORD>(kHandles.size()),
    &vendorMibInfoExit};

}  // namespace

PORTWISE_MIB_DESCRIPTION(kVendorDescription)
