// hrmibinfo: the description of the Host Resources MIB (RFC 1514), MIB id 0x0002. Records are in
// OID order, then the identity nodes; the handle of record k is 0x00020000 + k.
#include "snmp/mibinfo/mib_info.h"
#include "win/module.h"

namespace {

constexpr WORD kHostResourcesMibId = 0x0002;
constexpr WORD kHostResourcesPrefix[] = {1, 3, 6, 1, 2, 1, 25, 0};

// Index columns, by their record position.
constexpr DWORD hrStorageIndex = 0x00020009;
constexpr DWORD hrDeviceIndex = 0x00020011;
constexpr DWORD hrPartitionIndex = 0x00020025;
constexpr DWORD hrFSIndex = 0x0002002B;
constexpr DWORD hrSWRunIndex = 0x00020036;
constexpr DWORD hrSWInstalledIndex = 0x00020043;

constexpr WORD I = kMibSyntaxInteger, S = kMibSyntaxOctetString, O = kMibSyntaxObjectId,
               C = kMibSyntaxCounter, G = kMibSyntaxGauge, T = kMibSyntaxTimeTicks;
constexpr WORD kInt = kMibSizeInteger, kVar = kMibSizeVariable, kDate = kMibSizeDateAndTime;

constexpr MibObjectRecord kRecords[] = {
    // hrSystem
    mibObject<1, 1>(T, kInt),   // 0x00 hrSystemUptime
    mibObject<1, 2>(S, kDate),  // 0x01 hrSystemDate
    mibObject<1, 3>(I, kInt),   // 0x02 hrSystemInitialLoadDevice
    mibObject<1, 4>(S, kVar),   // 0x03 hrSystemInitialLoadParameters
    mibObject<1, 5>(G, kInt),   // 0x04 hrSystemNumUsers
    mibObject<1, 6>(G, kInt),   // 0x05 hrSystemProcesses
    mibObject<1, 7>(I, kInt),   // 0x06 hrSystemMaxProcesses
    // hrStorage
    mibObject<2, 2>(I, kInt),                    // 0x07 hrMemorySize
    mibTable<2, 3>(MibIndex<hrStorageIndex>{}),  // 0x08 hrStorageTable
    mibObject<2, 3, 1, 1>(I, kInt),              // 0x09 hrStorageIndex
    mibObject<2, 3, 1, 2>(O, kVar),              // 0x0A hrStorageType
    mibObject<2, 3, 1, 3>(S, kVar),              // 0x0B hrStorageDescr
    mibObject<2, 3, 1, 4>(I, kInt),              // 0x0C hrStorageAllocationUnits
    mibObject<2, 3, 1, 5>(I, kInt),              // 0x0D hrStorageSize
    mibObject<2, 3, 1, 6>(I, kInt),              // 0x0E hrStorageUsed
    mibObject<2, 3, 1, 7>(C, kInt),              // 0x0F hrStorageAllocationFailures
    // hrDevice
    mibTable<3, 2>(MibIndex<hrDeviceIndex>{}),  // 0x10 hrDeviceTable
    mibObject<3, 2, 1, 1>(I, kInt),             // 0x11 hrDeviceIndex
    mibObject<3, 2, 1, 2>(O, kVar),             // 0x12 hrDeviceType
    mibObject<3, 2, 1, 3>(S, kVar),             // 0x13 hrDeviceDescr
    mibObject<3, 2, 1, 4>(O, kVar),             // 0x14 hrDeviceID
    mibObject<3, 2, 1, 5>(I, kInt),             // 0x15 hrDeviceStatus
    mibObject<3, 2, 1, 6>(C, kInt),             // 0x16 hrDeviceErrors
    mibTable<3, 3>(MibIndex<hrDeviceIndex>{}),  // 0x17 hrProcessorTable
    mibObject<3, 3, 1, 1>(O, kVar),             // 0x18 hrProcessorFrwID
    mibObject<3, 3, 1, 2>(I, kInt),             // 0x19 hrProcessorLoad
    mibTable<3, 4>(MibIndex<hrDeviceIndex>{}),  // 0x1A hrNetworkTable
    mibObject<3, 4, 1, 1>(I, kInt),             // 0x1B hrNetworkIfIndex
    mibTable<3, 5>(MibIndex<hrDeviceIndex>{}),  // 0x1C hrPrinterTable
    mibObject<3, 5, 1, 1>(I, kInt),             // 0x1D hrPrinterStatus
    mibObject<3, 5, 1, 2>(S, kVar),             // 0x1E hrPrinterDetectedErrorState
    mibTable<3, 6>(MibIndex<hrDeviceIndex>{}),  // 0x1F hrDiskStorageTable
    mibObject<3, 6, 1, 1>(I, kInt),             // 0x20 hrDiskStorageAccess
    mibObject<3, 6, 1, 2>(I, kInt),             // 0x21 hrDiskStorageMedia
    mibObject<3, 6, 1, 3>(I, kInt),             // 0x22 hrDiskStorageRemoveble
    mibObject<3, 6, 1, 4>(I, kInt),             // 0x23 hrDiskStorageCapacity
    mibTable<3, 7>(MibIndex<hrDeviceIndex, hrPartitionIndex>{}),  // 0x24 hrPartitionTable
    mibObject<3, 7, 1, 1>(I, kInt),                               // 0x25 hrPartitionIndex
    mibObject<3, 7, 1, 2>(S, kVar),                               // 0x26 hrPartitionLabel
    mibObject<3, 7, 1, 3>(S, kVar),                               // 0x27 hrPartitionID
    mibObject<3, 7, 1, 4>(I, kInt),                               // 0x28 hrPartitionSize
    mibObject<3, 7, 1, 5>(I, kInt),                               // 0x29 hrPartitionFSIndex
    mibTable<3, 8>(MibIndex<hrFSIndex>{}),                        // 0x2A hrFSTable
    mibObject<3, 8, 1, 1>(I, kInt),                               // 0x2B hrFSIndex
    mibObject<3, 8, 1, 2>(S, kVar),                               // 0x2C hrFSMountPoint
    mibObject<3, 8, 1, 3>(S, kVar),                               // 0x2D hrFSRemoteMountPoint
    mibObject<3, 8, 1, 4>(O, kVar),                               // 0x2E hrFSType
    mibObject<3, 8, 1, 5>(I, kInt),                               // 0x2F hrFSAccess
    mibObject<3, 8, 1, 6>(I, kInt),                               // 0x30 hrFSBootable
    mibObject<3, 8, 1, 7>(I, kInt),                               // 0x31 hrFSStorageIndex
    mibObject<3, 8, 1, 8>(S, kDate),                              // 0x32 hrFSLastFullBackupDate
    mibObject<3, 8, 1, 9>(S, kDate),                              // 0x33 hrFSLastPartialBackupDate
    // hrSWRun
    mibObject<4, 1>(I, kInt),                  // 0x34 hrSWOSIndex
    mibTable<4, 2>(MibIndex<hrSWRunIndex>{}),  // 0x35 hrSWRunTable
    mibObject<4, 2, 1, 1>(I, kInt),            // 0x36 hrSWRunIndex
    mibObject<4, 2, 1, 2>(S, kVar),            // 0x37 hrSWRunName
    mibObject<4, 2, 1, 3>(O, kVar),            // 0x38 hrSWRunID
    mibObject<4, 2, 1, 4>(S, kVar),            // 0x39 hrSWRunPath
    mibObject<4, 2, 1, 5>(S, kVar),            // 0x3A hrSWRunParameters
    mibObject<4, 2, 1, 6>(I, kInt),            // 0x3B hrSWRunType
    mibObject<4, 2, 1, 7>(I, kInt),            // 0x3C hrSWRunStatus
    // hrSWRunPerf
    mibTable<5, 1>(MibIndex<hrSWRunIndex>{}),  // 0x3D hrSWRunPerfTable
    mibObject<5, 1, 1, 1>(I, kInt),            // 0x3E hrSWRunPerfCPU
    mibObject<5, 1, 1, 2>(I, kInt),            // 0x3F hrSWRunPerfMem
    // hrSWInstalled
    mibObject<6, 1>(T, kInt),                        // 0x40 hrSWInstalledLastChange
    mibObject<6, 2>(T, kInt),                        // 0x41 hrSWInstalledLastUpdateTime
    mibTable<6, 3>(MibIndex<hrSWInstalledIndex>{}),  // 0x42 hrSWInstalledTable
    mibObject<6, 3, 1, 1>(I, kInt),                  // 0x43 hrSWInstalledIndex
    mibObject<6, 3, 1, 2>(S, kVar),                  // 0x44 hrSWInstalledName
    mibObject<6, 3, 1, 3>(O, kVar),                  // 0x45 hrSWInstalledID
    mibObject<6, 3, 1, 4>(I, kInt),                  // 0x46 hrSWInstalledType
    mibObject<6, 3, 1, 5>(S, kDate),                 // 0x47 hrSWInstalledDate
    // hrStorageTypes: Other, Ram, VirtualMemory, FixedDisk, RemovableDisk, FloppyDisk,
    // CompactDisc, RamDisk
    mibIdentity<2, 1, 1>(),
    mibIdentity<2, 1, 2>(),
    mibIdentity<2, 1, 3>(),
    mibIdentity<2, 1, 4>(),
    mibIdentity<2, 1, 5>(),
    mibIdentity<2, 1, 6>(),
    mibIdentity<2, 1, 7>(),
    mibIdentity<2, 1, 8>(),
    // hrDeviceTypes: Other, Unknown, Processor, Network, Printer, DiskStorage (1-6), then Video,
    // Audio, Coprocessor, Keyboard, Modem, ParallelPort, Pointing, SerialPort, Tape, Clock,
    // VolatileMemory, NonVolatileMemory (10-21; the module leaves 7-9 unassigned)
    mibIdentity<3, 1, 1>(),
    mibIdentity<3, 1, 2>(),
    mibIdentity<3, 1, 3>(),
    mibIdentity<3, 1, 4>(),
    mibIdentity<3, 1, 5>(),
    mibIdentity<3, 1, 6>(),
    mibIdentity<3, 1, 10>(),
    mibIdentity<3, 1, 11>(),
    mibIdentity<3, 1, 12>(),
    mibIdentity<3, 1, 13>(),
    mibIdentity<3, 1, 14>(),
    mibIdentity<3, 1, 15>(),
    mibIdentity<3, 1, 16>(),
    mibIdentity<3, 1, 17>(),
    mibIdentity<3, 1, 18>(),
    mibIdentity<3, 1, 19>(),
    mibIdentity<3, 1, 20>(),
    mibIdentity<3, 1, 21>(),
    // hrFSTypes: Other, Unknown, BerkeleyFFS, Sys5FS, Fat, HPFS, HFS, MFS, NTFS, VNode, Journaled,
    // iso9660, RockRidge, NFS, Netware, AFS, DFS, Appleshare, RFS, DGCFS, BFS
    mibIdentity<3, 9, 1>(),
    mibIdentity<3, 9, 2>(),
    mibIdentity<3, 9, 3>(),
    mibIdentity<3, 9, 4>(),
    mibIdentity<3, 9, 5>(),
    mibIdentity<3, 9, 6>(),
    mibIdentity<3, 9, 7>(),
    mibIdentity<3, 9, 8>(),
    mibIdentity<3, 9, 9>(),
    mibIdentity<3, 9, 10>(),
    mibIdentity<3, 9, 11>(),
    mibIdentity<3, 9, 12>(),
    mibIdentity<3, 9, 13>(),
    mibIdentity<3, 9, 14>(),
    mibIdentity<3, 9, 15>(),
    mibIdentity<3, 9, 16>(),
    mibIdentity<3, 9, 17>(),
    mibIdentity<3, 9, 18>(),
    mibIdentity<3, 9, 19>(),
    mibIdentity<3, 9, 20>(),
    mibIdentity<3, 9, 21>(),
};
constexpr size_t kRecordCount = sizeof kRecords / sizeof kRecords[0];
static_assert(kRecordCount == 119, "72 objects of RFC 1514 and 47 identity nodes");

constexpr auto kHandles = mibHandlesByPosition<kRecordCount>(kHostResourcesMibId);

void hrMibInfoExit() {}

constexpr MibDescription kHostResourcesDescription = {
    kHostResourcesPrefix, kMibDescriptionFormat,
    kHostResourcesMibId,  kRecords,
    kHandles.data(),      static_cast<DWORD>(kHandles.size()),
    &hrMibInfoExit};

}  // namespace

PORTWISE_MIB_DESCRIPTION(kHostResourcesDescription)
