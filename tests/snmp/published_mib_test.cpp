// Our descriptions of standard MIBs against the published modules, as the MIB compiler of the
// pysnmp MIB collection read them (net-snmp and tshark here carry no standard modules): every
// record of the Printer MIB and Host Resources descriptions is a published object at its OID,
// named so by portwise, with its syntax, and a table with its INDEX.
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "needs.h"
#include "oimhost/oimhost.h"
#include "snmp/taskrt/taskrt.h"
#include "snmp_names.h"

namespace {

struct Published {
    std::string oid;
    std::string kind;  // scalar, column, table or identity
    WORD syntax = 0;
    std::vector<std::string> index;
};

constexpr const char* kCompiledMibs = "/usr/lib/python3/dist-packages/pysnmp_mibs/Printer-MIB.py";

// The objects of `modules` by name, and their identities by OID.
bool readPublished(const std::vector<std::string>& modules,
                   std::map<std::string, Published>& byName, std::set<std::string>& identities) {
    std::vector<std::string> args{PORTWISE_PUBLISHED_MIB};
    args.insert(args.end(), modules.begin(), modules.end());
    auto listing = testing_support::runProgram("/usr/bin/python3", args);
    EXPECT_EQ(listing.exitCode, 0) << listing.err;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name;
        Published p;
        fields >> name >> p.oid >> p.kind;
        if (p.kind == "table") {
            for (std::string index; fields >> index;) p.index.push_back(index);
        } else if (p.kind == "identity") {
            identities.insert(p.oid);
        } else {
            fields >> p.syntax;
        }
        byName[name] = p;
    }
    return listing.exitCode == 0 && !byName.empty();
}

std::string dotted(const DWORD* ids, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += (i ? "." : "") + std::to_string(ids[i]);
    return text;
}

std::string oidOf(DWORD handle) {
    OIM_OID* record = OimOidFromHandle(handle);
    if (!record) return "";
    std::string text = dotted(oimOidIds(record), record->count);
    AuSrvcMemFree(record);
    return text;
}

std::string nameOf(DWORD handle) {
    const portwise::SnmpName* n = portwise::snmpNameByHandle(handle);
    return n ? n->name : "";
}

TEST(PublishedMibs, DescriptionsMatchThePublishedModules) {
    if (access(kCompiledMibs, R_OK) != 0)
        SKIP_OUTSIDE_CI("the compiled standard MIBs (package python3-pysnmp4-mibs)");
    struct Description {
        std::vector<std::string> modules;
        WORD mibId;
        WORD records;
    } descriptions[] = {
        {{"Printer-MIB"}, 0x002B, 69},
        {{"HOST-RESOURCES-MIB", "HOST-RESOURCES-TYPES"}, 0x0002, 119},
    };
    ASSERT_GE(OimInitialize(), 2);
    for (const Description& d : descriptions) {
        SCOPED_TRACE(d.modules[0]);
        std::map<std::string, Published> published;
        std::set<std::string> identities;
        ASSERT_TRUE(readPublished(d.modules, published, identities));
        for (WORD k = 0; k < d.records; ++k) {
            DWORD handle = mibHandle(d.mibId, k);
            std::string oid = oidOf(handle), name = nameOf(handle);
            SCOPED_TRACE(testing::Message() << "handle 0x" << std::hex << handle << " " << name);
            ASSERT_NE(oid, "") << "the description has this record";
            if (name.empty()) {  // portwise names no identity node
                EXPECT_TRUE(identities.count(oid)) << oid << " is no published identity";
                continue;
            }
            auto it = published.find(name);
            ASSERT_NE(it, published.end()) << "no published object of this name";
            const Published& p = it->second;
            EXPECT_EQ(oid, p.oid);
            OIM_INDEX_INFO info{};
            if (p.kind != "table") {
                ASSERT_EQ(OimIndexInfo(handle, &info), 0);
                EXPECT_EQ(info.type, p.syntax);
                continue;
            }
            // The table's INDEX, read through an instance of its first column.
            std::vector<DWORD> instance;
            for (std::istringstream ids(oid + ".1.1.1"); ids.good();) {
                std::string id;
                std::getline(ids, id, '.');
                instance.push_back(static_cast<DWORD>(std::stoul(id)));
            }
            UINT columnLength = 0;
            const MibObjectRecord* table =
                OimTableFromOid(static_cast<UINT>(instance.size()), instance.data(), &columnLength);
            ASSERT_NE(table, nullptr);
            std::vector<std::string> index;
            for (WORD i = 0; i < table->sizeOrIndexCount; ++i)
                index.push_back(nameOf(table->indexList[i]));
            EXPECT_EQ(index, p.index);
        }
    }
    EXPECT_EQ(OimShutdown(), 0);
}

}  // namespace
