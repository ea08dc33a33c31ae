// A description for the tests of instance indexes: two tables under 1.3.6.1.4.1.32473.8, one
// indexed by an OCTET STRING of any length, one by an OCTET STRING of 3 bytes.
#include "snmp/mibinfo/mib_info.h"
#include "win/module.h"

namespace {

constexpr WORD kIndexMibId = 0x7F01;
constexpr WORD kIndexPrefix[] = {1, 3, 6, 1, 4, 1, 32473, 8, 0};
constexpr WORD S = kMibSyntaxOctetString, I = kMibSyntaxInteger;

constexpr DWORD kNameTable = 0x7F010001, kNameIndex = 0x7F010002, kNameValue = 0x7F010003,
                kTagTable = 0x7F010004, kTagIndex = 0x7F010005, kTagValue = 0x7F010006;

constexpr MibRow kRows[] = {
    {kNameTable, mibTable<1>(MibIndex<kNameIndex>{})},
    {kNameIndex, mibObject<1, 1, 1>(S, kMibSizeVariable)},
    {kNameValue, mibObject<1, 1, 2>(I, kMibSizeInteger)},
    {kTagTable, mibTable<2>(MibIndex<kTagIndex>{})},
    {kTagIndex, mibObject<2, 1, 1>(S, 3)},
    {kTagValue, mibObject<2, 1, 2>(I, kMibSizeInteger)},
};
constexpr auto kRecords = mibRecordsOf(kRows);
constexpr auto kHandles = mibHandlesOf(kRows);

constexpr MibDescription kIndexDescription = {kIndexPrefix,    kMibDescriptionFormat,
                                              kIndexMibId,     kRecords.data(),
                                              kHandles.data(), static_cast<DWORD>(kHandles.size()),
                                              nullptr};

}  // namespace

PORTWISE_MIB_DESCRIPTION(kIndexDescription)
