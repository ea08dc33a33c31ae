// The names people use for the objects of our MIB descriptions, and their object handles.
#include "snmp_names.h"

#include <cstring>

namespace portwise {
namespace {

// MIB-II (id 0x0004).
const SnmpName kNames[] = {
    {"sysContact", 0x00040003},
    {"sysName", 0x00040004},
    {"sysLocation", 0x00040005},
    {"sysServices", 0x00040006},
    {"sysDescr", 0x0004000A},
    {"sysObjectID", 0x0004000B},
    {"sysUpTime", 0x0004000C},
    {"ifPhysAddress", 0x0004000E},
    {"ifNumber", 0x0004000F},
    {"ifIndex", 0x00040011},
    {"ifDescr", 0x00040012},
    {"ifType", 0x00040013},
    {"ifMtu", 0x00040014},
    {"ifSpeed", 0x00040015},
    {"ifAdminStatus", 0x00040016},
    {"ifOperStatus", 0x00040017},
    // The Host Resources MIB (id 0x0002), by record position.
    {"hrSystemUptime", 0x00020000},
    {"hrSystemDate", 0x00020001},
    {"hrSystemInitialLoadDevice", 0x00020002},
    {"hrSystemInitialLoadParameters", 0x00020003},
    {"hrSystemNumUsers", 0x00020004},
    {"hrSystemProcesses", 0x00020005},
    {"hrSystemMaxProcesses", 0x00020006},
    {"hrMemorySize", 0x00020007},
    {"hrStorageTable", 0x00020008},
    {"hrStorageIndex", 0x00020009},
    {"hrStorageType", 0x0002000A},
    {"hrStorageDescr", 0x0002000B},
    {"hrStorageAllocationUnits", 0x0002000C},
    {"hrStorageSize", 0x0002000D},
    {"hrStorageUsed", 0x0002000E},
    {"hrStorageAllocationFailures", 0x0002000F},
    {"hrDeviceTable", 0x00020010},
    {"hrDeviceIndex", 0x00020011},
    {"hrDeviceType", 0x00020012},
    {"hrDeviceDescr", 0x00020013},
    {"hrDeviceID", 0x00020014},
    {"hrDeviceStatus", 0x00020015},
    {"hrDeviceErrors", 0x00020016},
    {"hrProcessorTable", 0x00020017},
    {"hrProcessorFrwID", 0x00020018},
    {"hrProcessorLoad", 0x00020019},
    {"hrNetworkTable", 0x0002001A},
    {"hrNetworkIfIndex", 0x0002001B},
    {"hrPrinterTable", 0x0002001C},
    {"hrPrinterStatus", 0x0002001D},
    {"hrPrinterDetectedErrorState", 0x0002001E},
    {"hrDiskStorageTable", 0x0002001F},
    {"hrDiskStorageAccess", 0x00020020},
    {"hrDiskStorageMedia", 0x00020021},
    {"hrDiskStorageRemoveble", 0x00020022},
    {"hrDiskStorageCapacity", 0x00020023},
    {"hrPartitionTable", 0x00020024},
    {"hrPartitionIndex", 0x00020025},
    {"hrPartitionLabel", 0x00020026},
    {"hrPartitionID", 0x00020027},
    {"hrPartitionSize", 0x00020028},
    {"hrPartitionFSIndex", 0x00020029},
    {"hrFSTable", 0x0002002A},
    {"hrFSIndex", 0x0002002B},
    {"hrFSMountPoint", 0x0002002C},
    {"hrFSRemoteMountPoint", 0x0002002D},
    {"hrFSType", 0x0002002E},
    {"hrFSAccess", 0x0002002F},
    {"hrFSBootable", 0x00020030},
    {"hrFSStorageIndex", 0x00020031},
    {"hrFSLastFullBackupDate", 0x00020032},
    {"hrFSLastPartialBackupDate", 0x00020033},
    {"hrSWOSIndex", 0x00020034},
    {"hrSWRunTable", 0x00020035},
    {"hrSWRunIndex", 0x00020036},
    {"hrSWRunName", 0x00020037},
    {"hrSWRunID", 0x00020038},
    {"hrSWRunPath", 0x00020039},
    {"hrSWRunParameters", 0x0002003A},
    {"hrSWRunType", 0x0002003B},
    {"hrSWRunStatus", 0x0002003C},
    {"hrSWRunPerfTable", 0x0002003D},
    {"hrSWRunPerfCPU", 0x0002003E},
    {"hrSWRunPerfMem", 0x0002003F},
    {"hrSWInstalledLastChange", 0x00020040},
    {"hrSWInstalledLastUpdateTime", 0x00020041},
    {"hrSWInstalledTable", 0x00020042},
    {"hrSWInstalledIndex", 0x00020043},
    {"hrSWInstalledName", 0x00020044},
    {"hrSWInstalledID", 0x00020045},
    {"hrSWInstalledType", 0x00020046},
    {"hrSWInstalledDate", 0x00020047},
};

}  // namespace

// Scans kNames from the top and returns the first entry whose name equals text in length and in
// each character, so "ifSpeed" gives the entry with handle 0x00040015 while "ifspeed" gives null.
// The result points into the static const table: it stays valid until the program ends, and the
// caller must not free it.
const SnmpName* snmpNameByText(const std::string& text) {
    // The loop variable has to be a reference. With a copy, the address returned below would be
    // that of a local that is gone once the function returns.
    for (const SnmpName& n : kNames)
        if (text == n.name) return &n;
    // An empty text ends here as well, since no entry has an empty name.
    return nullptr;
}

// The reverse of snmpNameByText, comparing all 32 bits. The upper half of a handle is the id given
// above its group and the lower half tells the objects of that group apart: 0x0002000D is
// hrStorageSize in group 0x0002. Handles are unique in the table, so the order of the entries does
// not affect the result; a new entry must keep them so.
const SnmpName* snmpNameByHandle(DWORD handle) {
    // As above, the reference keeps the returned pointer on the table's own entry.
    for (const SnmpName& n : kNames)
        if (n.handle == handle) return &n;
    // The numbering has gaps, so a handle within a known group can still be missing: 0x0004000D
    // lies between sysUpTime and ifPhysAddress and yields null. Callers must test for that before
    // they use the name.
    return nullptr;
}

}  // namespace portwise
