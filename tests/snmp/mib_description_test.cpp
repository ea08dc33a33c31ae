// The MIB description service over the shipped descriptions: every record both ways, the rows
// the system reads, table and index lookups, unknown handles and OIDs, and which plug-ins it loads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "oimhost/oimhost.h"
#include "snmp/taskrt/taskrt.h"
#include "test_home.h"
#include "win/module.h"

namespace {

using Oid = std::vector<DWORD>;

// Splits at the dots. When no dot is left, `dot` becomes the end of the string, so `at` moves past
// it and the loop ends: "1.3.6" gives {1, 3, 6} and "" gives an empty OID. The input is not
// validated; `std::stoul` throws on an empty component such as the one in "1..3".
Oid parse(const std::string& dotted) {
    Oid oid;
    size_t at = 0;
    while (at < dotted.size()) {
        size_t dot = dotted.find('.', at);
        if (dot == std::string::npos) dot = dotted.size();
        oid.push_back(static_cast<DWORD>(std::stoul(dotted.substr(at, dot - at))));
        at = dot + 1;
    }
    return oid;
}

// The reverse of `parse`; the dot goes before every id but the first.
std::string text(const Oid& oid) {
    std::string out;
    for (DWORD id : oid) out += (out.empty() ? "" : ".") + std::to_string(id);
    return out;
}

// The OID the service gives for a handle ("" for none); the record is freed as callers do.
std::string oidOf(DWORD handle) {
    OIM_OID* record = OimOidFromHandle(handle);
    if (!record) return "";
    // The ids are copied out before the record is freed, because the text is built only
    // afterwards.
    Oid oid(oimOidIds(record), oimOidIds(record) + record->count);
    EXPECT_EQ(AuSrvcMemFree(record), 0) << "allocated with the runtime's memory functions";
    return text(oid);
}

// Gives 0 when the service knows no object with exactly this OID, so 0 serves as "no handle"
// throughout these tests.
DWORD handleOf(const std::string& dotted) {
    Oid oid = parse(dotted);
    return OimHandleFromOid(static_cast<UINT>(oid.size()), oid.data());
}

// Starts the service before each test and stops it after, so a test finds all five descriptions
// loaded and leaves no start counted for the next one. If the count in `SetUp` is wrong, the fatal
// assertion skips the test body, but `TearDown` still runs and balances the start.
class MibDescriptions : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(OimInitialize(), 5) << "the five shipped descriptions"; }
    void TearDown() override { EXPECT_EQ(OimShutdown(), 0); }
};

// Loads each plug-in directly and holds the service's answers against the plug-in's own records.
// The mibId and record count are written out here, so a record added to or dropped from a
// description must be matched in this table.
TEST_F(MibDescriptions, EveryRecordGoesHandleToOidToHandleUnchanged) {
    struct Plugin {
        const char* file;
        WORD mibId;
        DWORD records;
    } plugins[] = {
        {"hrmibinfo.mom", 0x0002, 119},
        {"prtmibinfo.mom", 0x002B, 69},  // indexed by hrDeviceIndex of hrmibinfo
        {"vendormibinfo.mom", 0x1000, 26},
        {"mib2info.mom", 0x0004, 17},
        {"boardmibinfo.mom", 0x7000, 4},
    };
    for (const Plugin& p : plugins) {
        SCOPED_TRACE(p.file);
        HMODULE module = LoadLibraryA((testing_support::binFolder() + "/" + p.file).c_str());
        ASSERT_NE(module, nullptr);
        auto byName = GetProcAddress(module, "OvGetMIBInfo");
        ASSERT_NE(byName, nullptr);
        // The description routine must be reachable by name and by ordinal, and both must lead to
        // the same address.
        EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(kOvGetMIBInfoOrdinal)), byName);
        const MibDescription* d = reinterpret_cast<OvGetMIBInfoProc>(byName)();
        EXPECT_EQ(d->format, kMibDescriptionFormat);
        EXPECT_EQ(d->mibId, p.mibId);
        ASSERT_EQ(d->handleCount, p.records);
        EXPECT_NE(d->exitRoutine, nullptr);
        Oid prefix;
        // The prefix is a list of WORDs ended by a 0, so it cannot itself contain an id of 0.
        for (const WORD* w = d->prefix; *w; ++w) prefix.push_back(*w);
        for (DWORD k = 0; k < d->handleCount; ++k) {
            const MibObjectRecord& r = d->objects[k];
            // `objects` and `handles` run in parallel: entry k of one describes the same object as
            // entry k of the other. Reordering only one of them would pair OIDs with the wrong
            // handles.
            const MibHandleEntry& e = d->handles[k];
            DWORD handle = mibHandle(e.mibId, e.objectNumber);
            SCOPED_TRACE(testing::Message()
                         << "record " << k << " handle 0x" << std::hex << handle);
            EXPECT_EQ(e.mibId, p.mibId);
            Oid oid = prefix;
            // A record stores only what follows the description's common prefix; the full OID is
            // the prefix plus `suffixLength` ids of the suffix.
            oid.insert(oid.end(), r.suffix, r.suffix + r.suffixLength);
            EXPECT_EQ(oidOf(handle), text(oid));
            // If two records shared an OID, the lookup could return only one of their handles, and
            // the check would fail for the other record.
            EXPECT_EQ(handleOf(text(oid)), handle) << "no other record has this handle or OID";
            EXPECT_EQ(r.access, 0);
            if (r.indexList) {  // a table: every index component is a column the service knows
                EXPECT_EQ(r.syntax, kMibSyntaxNone);
                // For a table this field holds the number of index components, not a value size.
                // The bounds are fatal assertions because the loop below reads that many entries
                // of `indexList`.
                ASSERT_GE(r.sizeOrIndexCount, 1);
                ASSERT_LE(r.sizeOrIndexCount, kMibMaxIndexComponents);
                for (WORD i = 0; i < r.sizeOrIndexCount; ++i) {
                    OIM_INDEX_INFO info{};
                    // An index column may belong to another description: the printer tables use
                    // 0x00020011 from hrmibinfo. This is why the check needs all the descriptions
                    // loaded, not just the plug-in under test.
                    EXPECT_EQ(OimIndexInfo(r.indexList[i], &info), 0) << "index " << i;
                }
            }
        }
        // The description, its records and the routine all lie in the module, so it is released
        // only after the last record has been checked.
        FreeLibrary(module);
    }
}

// Expected values written out by hand. The test above compares the service with the plug-ins' own
// data and would not notice a wrong number in that data; this one would.
TEST_F(MibDescriptions, RowsTheSystemReadsHaveTheirOidsAndSyntax) {
    struct Row {
        DWORD handle;
        const char* oid;
        WORD syntax;  // kMibSyntaxNone: a table
        // Bytes in a value: 4 for the numeric types and 0 for strings of varying length. A string
        // of fixed size gives its length, as the 11 of hrSystemDate or the 6 of 0x0004000E. Tables
        // and nodes carry 0, which is not compared.
        WORD fixedLength;
    } rows[] = {
        // Host Resources MIB
        {0x00020010, "1.3.6.1.2.1.25.3.2", kMibSyntaxNone, 0},
        {0x00020011, "1.3.6.1.2.1.25.3.2.1.1", kMibSyntaxInteger, 4},
        {0x00020013, "1.3.6.1.2.1.25.3.2.1.3", kMibSyntaxOctetString, 0},
        {0x00020015, "1.3.6.1.2.1.25.3.2.1.5", kMibSyntaxInteger, 4},
        {0x0002001C, "1.3.6.1.2.1.25.3.5", kMibSyntaxNone, 0},
        {0x0002001D, "1.3.6.1.2.1.25.3.5.1.1", kMibSyntaxInteger, 4},
        {0x0002001E, "1.3.6.1.2.1.25.3.5.1.2", kMibSyntaxOctetString, 0},
        {0x00020001, "1.3.6.1.2.1.25.1.2", kMibSyntaxOctetString, 11},  // hrSystemDate
        {0x00020047, "1.3.6.1.2.1.25.6.3.1.5", kMibSyntaxOctetString, 11},
        {0x00020048, "1.3.6.1.2.1.25.2.1.1", kMibSyntaxNone, 0},   // hrStorageOther
        {0x0002004F, "1.3.6.1.2.1.25.2.1.8", kMibSyntaxNone, 0},   // hrStorageRamDisk
        {0x00020050, "1.3.6.1.2.1.25.3.1.1", kMibSyntaxNone, 0},   // hrDeviceOther
        {0x00020054, "1.3.6.1.2.1.25.3.1.5", kMibSyntaxNone, 0},   // hrDevicePrinter
        {0x00020056, "1.3.6.1.2.1.25.3.1.10", kMibSyntaxNone, 0},  // hrDeviceVideo (7-9 unused)
        {0x00020061, "1.3.6.1.2.1.25.3.1.21", kMibSyntaxNone, 0},  // hrDeviceNonVolatileMemory
        {0x00020062, "1.3.6.1.2.1.25.3.9.1", kMibSyntaxNone, 0},   // hrFSOther
        {0x00020076, "1.3.6.1.2.1.25.3.9.21", kMibSyntaxNone, 0},  // hrFSBFS
        // the Printer MIB, at the numbers RFC 3805 publishes
        {0x002B0000, "1.3.6.1.2.1.43.5.1", kMibSyntaxNone, 0},  // prtGeneralTable
        {0x002B0010, "1.3.6.1.2.1.43.5.1.1.16", kMibSyntaxOctetString, 0},
        {0x002B0012, "1.3.6.1.2.1.43.5.1.1.18", kMibSyntaxCounter, 4},  // prtAlertCriticalEvents
        {0x002B001E, "1.3.6.1.2.1.43.8.2.1.10", kMibSyntaxInteger, 4},  // prtInputCurrentLevel
        {0x002B0020, "1.3.6.1.2.1.43.8.2.1.12", kMibSyntaxOctetString, 0},  // prtInputMediaName
        {0x002B002E, "1.3.6.1.2.1.43.11.1", kMibSyntaxNone, 0},  // prtMarkerSuppliesTable
        {0x002B0034, "1.3.6.1.2.1.43.11.1.1.6", kMibSyntaxOctetString, 0},
        {0x002B0036, "1.3.6.1.2.1.43.11.1.1.8", kMibSyntaxInteger, 4},
        {0x002B0037, "1.3.6.1.2.1.43.11.1.1.9", kMibSyntaxInteger, 4},  // prtMarkerSuppliesLevel
        {0x002B003A, "1.3.6.1.2.1.43.16.5.1.2", kMibSyntaxOctetString, 0},
        {0x002B0042, "1.3.6.1.2.1.43.18.1.1.7", kMibSyntaxInteger, 4},      // prtAlertCode
        {0x002B0043, "1.3.6.1.2.1.43.18.1.1.8", kMibSyntaxOctetString, 0},  // prtAlertDescription
        {0x002B0044, "1.3.6.1.2.1.43.18.1.1.9", kMibSyntaxTimeTicks, 4},    // prtAlertTime
        // the maker's private MIB
        {0x10000000, "1.3.6.1.4.1.32473.1.1.1.1", kMibSyntaxOctetString, 0},
        {0x10000001, "1.3.6.1.4.1.32473.1.1.1.2", kMibSyntaxOctetString, 0},
        {0x10000002, "1.3.6.1.4.1.32473.1.1.1.3", kMibSyntaxInteger, 4},
        {0x1000001E, "1.3.6.1.4.1.32473.1.3.1.1.1.1", kMibSyntaxOctetString, 0},
        {0x1000005B, "1.3.6.1.4.1.32473.1.3.3.1.9.3", kMibSyntaxOctetString, 0},
        {0x10000290, "1.3.6.1.4.1.32473.1.5.5.1.1.1.1", kMibSyntaxInteger, 4},
        {0x1000018A, "1.3.6.1.4.1.32473.1.5.1.4.1.6", kMibSyntaxInteger, 4},
        {0x10000336, "1.3.6.1.4.1.32473.1.3.3.51.9.1.1.2", kMibSyntaxOctetString, 0},
        {0x1000043D, "1.3.6.1.4.1.32473.1.3.3.1.15.1.2.1.2.1.3", kMibSyntaxOctetString, 0},
        {0x100004A4, "1.3.6.1.4.1.32473.1.3.3.1.9.1.1.4", kMibSyntaxInteger, 4},
        {0x100004A5, "1.3.6.1.4.1.32473.1.3.3.51.9.1.1.6", kMibSyntaxInteger, 4},
        {0x10000318, "1.3.6.1.4.1.32473.1.792.1.2", kMibSyntaxOctetString, 0},
        // MIB-II
        {0x00040004, "1.3.6.1.2.1.1.5", kMibSyntaxOctetString, 0},
        {0x0004000A, "1.3.6.1.2.1.1.1", kMibSyntaxOctetString, 0},
        {0x0004000E, "1.3.6.1.2.1.2.2.1.6", kMibSyntaxOctetString, 6},
        // the network board
        {0x70000003, "1.3.6.1.4.1.32473.2.3", kMibSyntaxOctetString, 0},
        {0x70000004, "1.3.6.1.4.1.32473.2.4", kMibSyntaxOctetString, 0},
        {0x70000005, "1.3.6.1.4.1.32473.2.5", kMibSyntaxOctetString, 0},
        {0x7000002F, "1.3.6.1.4.1.32473.2.47", kMibSyntaxOctetString, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "handle 0x" << std::hex << row.handle);
        EXPECT_EQ(oidOf(row.handle), row.oid);
        EXPECT_EQ(handleOf(row.oid), row.handle);
        OIM_INDEX_INFO info{};
        // Tables and identity nodes translate both ways like columns, but they hold no value, so
        // the type query must fail and there is nothing further to compare.
        if (row.syntax == kMibSyntaxNone) {
            EXPECT_EQ(OimIndexInfo(row.handle, &info), -1) << "a table or node has no value type";
            continue;
        }
        ASSERT_EQ(OimIndexInfo(row.handle, &info), 0);
        EXPECT_EQ(info.type, row.syntax);
        EXPECT_EQ(info.fixedLength, row.fixedLength);
    }
}

// An OID under a table is a column followed by index values. In 1.3.6.1.2.1.43.11.1.1.9.1.3 the
// first 11 ids name column 0x002B0037, and the trailing 1 and 3 belong to the index columns
// 0x00020011 and 0x002B002F. An IpAddress index takes four ids, so 192.168.1.20.1 is one address
// and one integer.
TEST_F(MibDescriptions, AnOidUnderATableGivesItsIndexDescriptorsAndColumnLength) {
    struct Case {
        const char* oid;
        DWORD column;  // 0: not under a table
        // Handles of the index columns, in the order in which their values follow the column in an
        // OID.
        std::vector<DWORD> index;
        // One entry for each handle in `index`, giving its fixed length and then its syntax.
        std::vector<OIM_INDEX_INFO> indexTypes;
    } cases[] = {
        // a row instance of hrPrinterDetectedErrorState: index value 1 through hrDeviceIndex
        {"1.3.6.1.2.1.25.3.5.1.2.1", 0x0002001E, {0x00020011}, {{4, kMibSyntaxInteger}}},
        {"1.3.6.1.2.1.25.3.5.1.2", 0x0002001E, {0x00020011}, {{4, kMibSyntaxInteger}}},
        {"1.3.6.1.2.1.25.3.7.1.2.1.3",
         0x00020026,
         {0x00020011, 0x00020025},
         {{4, kMibSyntaxInteger}, {4, kMibSyntaxInteger}}},  // hrPartitionLabel.1.3
        {"1.3.6.1.2.1.25.6.3.1.2.7", 0x00020044, {0x00020043}, {{4, kMibSyntaxInteger}}},
        {"1.3.6.1.4.1.32473.1.3.3.51.9.1.1.6.192.168.1.20.1",
         0x100004A5,
         {0x1000F007, 0x1000F008},
         {{4, kMibSyntaxIpAddress}, {4, kMibSyntaxInteger}}},
        {"1.3.6.1.4.1.32473.1.5.5.1.1.1.1.3", 0x10000290, {0x10000290}, {{4, kMibSyntaxInteger}}},
        {"1.3.6.1.4.1.32473.1.792.1.2.1", 0x10000318, {0x1000F00D}, {{4, kMibSyntaxInteger}}},
        {"1.3.6.1.2.1.2.2.1.6.2", 0x0004000E, {0x00040011}, {{4, kMibSyntaxInteger}}},
        // Printer MIB rows: the printer's hrDeviceIndex of the Host Resources description, then
        // the table's own index (prtMarkerSuppliesLevel.1.3, prtAlertDescription.1.7)
        {"1.3.6.1.2.1.43.11.1.1.9.1.3",
         0x002B0037,
         {0x00020011, 0x002B002F},
         {{4, kMibSyntaxInteger}, {4, kMibSyntaxInteger}}},
        {"1.3.6.1.2.1.43.18.1.1.8.1.7",
         0x002B0043,
         {0x00020011, 0x002B003C},
         {{4, kMibSyntaxInteger}, {4, kMibSyntaxInteger}}},
        {"1.3.6.1.2.1.43.5.1.1.16.1", 0x002B0010, {0x00020011}, {{4, kMibSyntaxInteger}}},
        {"1.3.6.1.2.1.25.1.1.0", 0, {}, {}},      // a scalar's instance
        {"1.3.6.1.2.1.25.3.5", 0, {}, {}},        // the table itself
        {"1.3.6.1.2.1.25.3.5.1", 0, {}, {}},      // its entry
        {"1.3.6.1.2.1.25.3.5.1.9.1", 0, {}, {}},  // a column it does not have
        {"1.3.6.1.2.1.25.3.1.5.1", 0, {}, {}},    // below an identity node
        {"1.3.6.1.4.1.32473.2.3.0", 0, {}, {}},
        {"1.3.6.1.2.1.99.1.1.1", 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oid);
        Oid oid = parse(c.oid);
        // Starts at 99 so that the 0 expected for an OID outside a table proves the call wrote it.
        UINT columnLength = 99;
        const MibObjectRecord* table =
            OimTableFromOid(static_cast<UINT>(oid.size()), oid.data(), &columnLength);
        if (!c.column) {
            EXPECT_EQ(table, nullptr);
            EXPECT_EQ(columnLength, 0u);
            continue;
        }
        ASSERT_NE(table, nullptr);
        // `columnLength` counts the leading ids that name the column, so looking up just those
        // must give the column's handle. For an OID without index values, such as
        // 1.3.6.1.2.1.25.3.5.1.2, it is the whole length, 11.
        EXPECT_EQ(OimHandleFromOid(columnLength, oid.data()), c.column);
        // Fatal, because the next line reads `c.index.size()` entries from the table's list and
        // would run past a shorter one.
        ASSERT_EQ(table->sizeOrIndexCount, c.index.size());
        EXPECT_EQ(Oid(table->indexList, table->indexList + c.index.size()), c.index);
        for (size_t i = 0; i < c.index.size(); ++i) {
            OIM_INDEX_INFO info{};
            // The table names its index columns only by handle; length and syntax come from this
            // second query, which is how a caller learns to split the ids after the column.
            ASSERT_EQ(OimIndexInfo(table->indexList[i], &info), 0);
            EXPECT_EQ(info.type, c.indexTypes[i].type) << "index " << i;
            EXPECT_EQ(info.fixedLength, c.indexTypes[i].fixedLength) << "index " << i;
        }
    }
}

TEST_F(MibDescriptions, UnknownHandlesAndOidsGiveNothing) {
    // The zero handle, then numbers that known descriptions do not use, and 0x00030000, whose
    // mibId no description has. 0x00020077 lies directly after 0x00020076, the highest hrmibinfo
    // handle in the rows above, so it catches a bound that is off by one.
    for (DWORD handle : {0x00000000u, 0x0002FFFFu, 0x00020077u, 0x00030000u, 0x1000F0FFu})
        EXPECT_EQ(oidOf(handle), "") << std::hex << handle;
    // `OimHandleFromOid` needs an exact match: prefixes, table entries and row instances all give
    // 0. 1.3.6.1.2.1.25.3.5.1.1.1 is refused although its first 11 ids are column 0x0002001D;
    // cutting off the index is left to `OimTableFromOid`.
    for (const char* oid : {"1.3.6.1.2.1.25", "1.3.6.1.2.1.25.3.5.1.1.1", "1.3.6.1.2.1.25.3.5.1",
                            "1.3.6.1.4.1.32473.1.1.1", "1.3.6.1.4.1.32473.2.3.0", "1"})
        EXPECT_EQ(handleOf(oid), 0u) << oid;
    // One id more than the longest OID the service accepts.
    Oid longOid(kOimMaxOidLength + 1, 1);
    UINT columnLength = 0;
    // A count of zero with a valid pointer, then a count with a null pointer: either one alone
    // must be enough for a refusal.
    EXPECT_EQ(OimHandleFromOid(0, longOid.data()), 0u);
    EXPECT_EQ(OimHandleFromOid(3, nullptr), 0u);
    EXPECT_EQ(OimHandleFromOid(static_cast<UINT>(longOid.size()), longOid.data()), 0u);
    EXPECT_EQ(OimTableFromOid(static_cast<UINT>(longOid.size()), longOid.data(), &columnLength),
              nullptr);
    // This OID is found in the table test above, so the null length pointer is the only possible
    // reason for the refusal here.
    Oid column = parse("1.3.6.1.2.1.25.3.5.1.2.1");
    EXPECT_EQ(OimTableFromOid(static_cast<UINT>(column.size()), column.data(), nullptr), nullptr);
    // 0x0002001D is a column with a value type, so here only the missing output can make the call
    // fail; the last check turns this round, with a valid output and an unknown handle.
    EXPECT_EQ(OimIndexInfo(0x0002001D, nullptr), -1);
    OIM_INDEX_INFO info{};
    EXPECT_EQ(OimIndexInfo(0x0002FFFF, &info), -1);
}

// Needs no started service, since it only resolves addresses. The numbers are what callers bind
// to, so renumbering an export breaks them even though its name stays the same.
TEST(MibDescriptionService, ExportsItsCallsByOrdinal) {
    HMODULE module = LoadLibraryA("oimhost");
    ASSERT_NE(module, nullptr);
    struct Export {
        WORD ordinal;
        FARPROC address;
    } exports[] = {
        {900, reinterpret_cast<FARPROC>(&OimInitialize)},
        {901, reinterpret_cast<FARPROC>(&OimShutdown)},
        {902, reinterpret_cast<FARPROC>(&OimOidFromHandle)},
        {904, reinterpret_cast<FARPROC>(&OimHandleFromOid)},
        {905, reinterpret_cast<FARPROC>(&OimTableFromOid)},
        {906, reinterpret_cast<FARPROC>(&OimIndexInfo)},
    };
    for (const Export& e : exports)
        EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(e.ordinal)), e.address) << e.ordinal;
    // 903 is a gap in the numbering and must resolve to nothing, not to a neighbouring call.
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(903)), nullptr);
    FreeLibrary(module);
}

// The service loads kind-200 plug-ins from the library folder only, skips files that are no
// usable description, counts nested starts, and forgets everything at the last stop.
TEST(MibDescriptionService, LoadsDescriptionsOfTheLibraryFolderOnly) {
    testing_support::TempHome home;
    namespace fs = std::filesystem;
    std::string bin = testing_support::binFolder();
    fs::copy_file(bin + "/hrmibinfo.mom", home.path() + "/hrmibinfo.mom");
    // Carries handle 0x7F000001 and an OID under 1.3.6.1.4.1.32473.9, which the checks below
    // expect to be unknown.
    fs::copy_file(bin + "/testplugins/badmibinfo.mom", home.path() + "/badmibinfo.mom");
    // A module of another kind under a description's suffix: having the right file name must not
    // be enough to be counted.
    fs::copy_file(bin + "/testplugins/testmod.mon", home.path() + "/nodescription.mom");
    // The opposite case: a good description under the wrong suffix. Its handle 0x10000002, which
    // the other tests resolve, must stay unknown here.
    fs::copy_file(bin + "/vendormibinfo.mom", home.path() + "/vendormibinfo.dll");  // not kind 200
    // Neither a file that cannot be loaded nor a folder with the right suffix may stop the search
    // or add to the count.
    testing_support::writeFile(home.path() + "/broken.mom", "not a library");
    fs::create_directory(home.path() + "/folder.mom");
    // Makes the temporary folder the library folder; it has to be set before the first start,
    // which is when the descriptions are loaded.
    setenv("PORTWISE_INSTALL_DIR", home.path().c_str(), 1);

    EXPECT_EQ(OimInitialize(), 1) << "only hrmibinfo is a usable description";
    EXPECT_EQ(oidOf(0x0002001D), "1.3.6.1.2.1.25.3.5.1.1");
    EXPECT_EQ(oidOf(0x10000002), "");
    EXPECT_EQ(oidOf(0x7F000001), "") << "the description of an unknown format is not served";
    EXPECT_EQ(handleOf("1.3.6.1.4.1.32473.9.1"), 0u);

    // A nested start returns the number of loaded descriptions again and raises the start count to
    // 2. The first stop lowers it to 1 and everything is still served, the second reaches 0 and
    // unloads, and a third has no start to match and gives -1.
    EXPECT_EQ(OimInitialize(), 1) << "a nested start only counts";
    EXPECT_EQ(OimShutdown(), 0);
    EXPECT_EQ(oidOf(0x0002001D), "1.3.6.1.2.1.25.3.5.1.1") << "still served after a nested stop";
    EXPECT_EQ(OimShutdown(), 0);
    EXPECT_EQ(oidOf(0x0002001D), "") << "the last stop unloads";
    EXPECT_EQ(OimShutdown(), -1) << "a stop without a start";
    // Later tests in this process expect the five shipped descriptions, so the variable must not
    // outlive this one. The checks after `setenv` are all EXPECTs, which carry on after a failure;
    // an ASSERT there would return early and leave it set.
    unsetenv("PORTWISE_INSTALL_DIR");
}

}  // namespace
