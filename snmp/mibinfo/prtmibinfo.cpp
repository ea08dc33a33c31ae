// prtmibinfo: the description of the Printer MIB (RFC 3805, mib-2 43), MIB id 0x002B (43, its arc
// under mib-2). It covers the tables the suite reads: prtGeneralTable, prtInputTable,
// prtMarkerSuppliesTable, prtConsoleDisplayBufferTable and prtAlertTable, each with every column,
// the not-accessible index columns included. Records are in OID order; the handle of record k is
// 0x002B0000 + k. Every table is indexed by the Host Resources MIB's hrDeviceIndex first (the
// printer's row in hrDeviceTable), then, but for prtGeneralTable, by its own index column.
#include "snmp/mibinfo/mib_info.h"
#include "win/module.h"

namespace {

constexpr WORD kPrinterMibId = 0x002B;
constexpr WORD kPrinterPrefix[] = {1, 3, 6, 1, 2, 1, 43, 0};

// Index columns: hrDeviceIndex of the Host Resources description, and this MIB's own, by their
// record position.
constexpr DWORD hrDeviceIndex = 0x00020011;
constexpr DWORD prtInputIndex = 0x002B0015;
constexpr DWORD prtMarkerSuppliesIndex = 0x002B002F;
constexpr DWORD prtConsoleDisplayBufferIndex = 0x002B0039;
constexpr DWORD prtAlertIndex = 0x002B003C;

// Integer32 and the enumerations are INTEGER; the description strings are OCTET STRING.
constexpr WORD I = kMibSyntaxInteger, S = kMibSyntaxOctetString, C = kMibSyntaxCounter,
               T = kMibSyntaxTimeTicks;
constexpr WORD kInt = kMibSizeInteger, kVar = kMibSizeVariable;

constexpr MibObjectRecord kRecords[] = {
    // prtGeneral (5)
    mibTable<5, 1>(MibIndex<hrDeviceIndex>{}),  // 0x00 prtGeneralTable
    mibObject<5, 1, 1, 1>(C, kInt),             // 0x01 prtGeneralConfigChanges
    mibObject<5, 1, 1, 2>(I, kInt),             // 0x02 prtGeneralCurrentLocalization
    mibObject<5, 1, 1, 3>(I, kInt),             // 0x03 prtGeneralReset
    mibObject<5, 1, 1, 4>(S, kVar),             // 0x04 prtGeneralCurrentOperator
    mibObject<5, 1, 1, 5>(S, kVar),             // 0x05 prtGeneralServicePerson
    mibObject<5, 1, 1, 6>(I, kInt),             // 0x06 prtInputDefaultIndex
    mibObject<5, 1, 1, 7>(I, kInt),             // 0x07 prtOutputDefaultIndex
    mibObject<5, 1, 1, 8>(I, kInt),             // 0x08 prtMarkerDefaultIndex
    mibObject<5, 1, 1, 9>(I, kInt),             // 0x09 prtMediaPathDefaultIndex
    mibObject<5, 1, 1, 10>(I, kInt),            // 0x0A prtConsoleLocalization
    mibObject<5, 1, 1, 11>(I, kInt),            // 0x0B prtConsoleNumberOfDisplayLines
    mibObject<5, 1, 1, 12>(I, kInt),            // 0x0C prtConsoleNumberOfDisplayChars
    mibObject<5, 1, 1, 13>(I, kInt),            // 0x0D prtConsoleDisable
    mibObject<5, 1, 1, 14>(I, kInt),            // 0x0E prtAuxiliarySheetStartupPage
    mibObject<5, 1, 1, 15>(I, kInt),            // 0x0F prtAuxiliarySheetBannerPage
    mibObject<5, 1, 1, 16>(S, kVar),            // 0x10 prtGeneralPrinterName
    mibObject<5, 1, 1, 17>(S, kVar),            // 0x11 prtGeneralSerialNumber
    mibObject<5, 1, 1, 18>(C, kInt),            // 0x12 prtAlertCriticalEvents
    mibObject<5, 1, 1, 19>(C, kInt),            // 0x13 prtAlertAllEvents
    // prtInput (8)
    mibTable<8, 2>(MibIndex<hrDeviceIndex, prtInputIndex>{}),  // 0x14 prtInputTable
    mibObject<8, 2, 1, 1>(I, kInt),                            // 0x15 prtInputIndex
    mibObject<8, 2, 1, 2>(I, kInt),                            // 0x16 prtInputType
    mibObject<8, 2, 1, 3>(I, kInt),                            // 0x17 prtInputDimUnit
    mibObject<8, 2, 1, 4>(I, kInt),   // 0x18 prtInputMediaDimFeedDirDeclared
    mibObject<8, 2, 1, 5>(I, kInt),   // 0x19 prtInputMediaDimXFeedDirDeclared
    mibObject<8, 2, 1, 6>(I, kInt),   // 0x1A prtInputMediaDimFeedDirChosen
    mibObject<8, 2, 1, 7>(I, kInt),   // 0x1B prtInputMediaDimXFeedDirChosen
    mibObject<8, 2, 1, 8>(I, kInt),   // 0x1C prtInputCapacityUnit
    mibObject<8, 2, 1, 9>(I, kInt),   // 0x1D prtInputMaxCapacity
    mibObject<8, 2, 1, 10>(I, kInt),  // 0x1E prtInputCurrentLevel
    mibObject<8, 2, 1, 11>(I, kInt),  // 0x1F prtInputStatus
    mibObject<8, 2, 1, 12>(S, kVar),  // 0x20 prtInputMediaName
    mibObject<8, 2, 1, 13>(S, kVar),  // 0x21 prtInputName
    mibObject<8, 2, 1, 14>(S, kVar),  // 0x22 prtInputVendorName
    mibObject<8, 2, 1, 15>(S, kVar),  // 0x23 prtInputModel
    mibObject<8, 2, 1, 16>(S, kVar),  // 0x24 prtInputVersion
    mibObject<8, 2, 1, 17>(S, kVar),  // 0x25 prtInputSerialNumber
    mibObject<8, 2, 1, 18>(S, kVar),  // 0x26 prtInputDescription
    mibObject<8, 2, 1, 19>(I, kInt),  // 0x27 prtInputSecurity
    mibObject<8, 2, 1, 20>(I, kInt),  // 0x28 prtInputMediaWeight
    mibObject<8, 2, 1, 21>(S, kVar),  // 0x29 prtInputMediaType
    mibObject<8, 2, 1, 22>(S, kVar),  // 0x2A prtInputMediaColor
    mibObject<8, 2, 1, 23>(I, kInt),  // 0x2B prtInputMediaFormParts
    mibObject<8, 2, 1, 24>(I, kInt),  // 0x2C prtInputMediaLoadTimeout
    mibObject<8, 2, 1, 25>(I, kInt),  // 0x2D prtInputNextIndex
    // prtMarkerSupplies (11)
    // 0x2E prtMarkerSuppliesTable
    mibTable<11, 1>(MibIndex<hrDeviceIndex, prtMarkerSuppliesIndex>{}),
    mibObject<11, 1, 1, 1>(I, kInt),  // 0x2F prtMarkerSuppliesIndex
    mibObject<11, 1, 1, 2>(I, kInt),  // 0x30 prtMarkerSuppliesMarkerIndex
    mibObject<11, 1, 1, 3>(I, kInt),  // 0x31 prtMarkerSuppliesColorantIndex
    mibObject<11, 1, 1, 4>(I, kInt),  // 0x32 prtMarkerSuppliesClass
    mibObject<11, 1, 1, 5>(I, kInt),  // 0x33 prtMarkerSuppliesType
    mibObject<11, 1, 1, 6>(S, kVar),  // 0x34 prtMarkerSuppliesDescription
    mibObject<11, 1, 1, 7>(I, kInt),  // 0x35 prtMarkerSuppliesSupplyUnit
    mibObject<11, 1, 1, 8>(I, kInt),  // 0x36 prtMarkerSuppliesMaxCapacity
    mibObject<11, 1, 1, 9>(I, kInt),  // 0x37 prtMarkerSuppliesLevel
    // prtConsoleDisplayBuffer (16)
    // 0x38 prtConsoleDisplayBufferTable
    mibTable<16, 5>(MibIndex<hrDeviceIndex, prtConsoleDisplayBufferIndex>{}),
    mibObject<16, 5, 1, 1>(I, kInt),  // 0x39 prtConsoleDisplayBufferIndex
    mibObject<16, 5, 1, 2>(S, kVar),  // 0x3A prtConsoleDisplayBufferText
    // prtAlert (18)
    mibTable<18, 1>(MibIndex<hrDeviceIndex, prtAlertIndex>{}),  // 0x3B prtAlertTable
    mibObject<18, 1, 1, 1>(I, kInt),                            // 0x3C prtAlertIndex
    mibObject<18, 1, 1, 2>(I, kInt),                            // 0x3D prtAlertSeverityLevel
    mibObject<18, 1, 1, 3>(I, kInt),                            // 0x3E prtAlertTrainingLevel
    mibObject<18, 1, 1, 4>(I, kInt),                            // 0x3F prtAlertGroup
    mibObject<18, 1, 1, 5>(I, kInt),                            // 0x40 prtAlertGroupIndex
    mibObject<18, 1, 1, 6>(I, kInt),                            // 0x41 prtAlertLocation
    mibObject<18, 1, 1, 7>(I, kInt),                            // 0x42 prtAlertCode
    mibObject<18, 1, 1, 8>(S, kVar),                            // 0x43 prtAlertDescription
    mibObject<18, 1, 1, 9>(T, kInt),                            // 0x44 prtAlertTime
};
constexpr size_t kRecordCount = sizeof kRecords / sizeof kRecords[0];
static_assert(kRecordCount == 69, "5 tables with 19, 25, 9, 2 and 9 columns");

constexpr auto kHandles = mibHandlesByPosition<kRecordCount>(kPrinterMibId);

void prtMibInfoExit() {}

constexpr MibDescription kPrinterDescription = {
    kPrinterPrefix, kMibDescriptionFormat, kPrinterMibId,
    kRecords,       kHandles.data(),       static_cast<DWORD>(kHandles.size()),
    &prtMibInfoExit};

}  // namespace

PORTWISE_MIB_DESCRIPTION(kPrinterDescription)
