// A description plug-in the service must refuse: a format it does not know.
#include "snmp/mibinfo/mib_info.h"
#include "win/module.h"

namespace {

constexpr WORD kBadPrefix[] = {1, 3, 6, 1, 4, 1, 32473, 9, 0};
constexpr MibRow kRows[] = {{0x7F000001, mibObject<1>(kMibSyntaxInteger, kMibSizeInteger)}};
constexpr auto kRecords = mibRecordsOf(kRows);
constexpr auto kHandles = mibHandlesOf(kRows);

constexpr MibDescription kBadDescription = {
    kBadPrefix, kMibDescriptionFormat - 1, 0x7F00, kRecords.data(), kHandles.data(), 1, nullptr};

}  // namespace

PORTWISE_MIB_DESCRIPTION(kBadDescription)
