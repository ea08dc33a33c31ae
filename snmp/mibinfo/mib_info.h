// The MIB description records the description plug-ins hand to oimhost, and the constexpr
// builders the plug-ins write their tables with.
#pragma once

#include <array>
#include <cstddef>

#include "win/types.h"

// Object syntax: the ASN.1 type code of the object's values, 0 for a table or an identity node.
constexpr WORD kMibSyntaxNone = 0x00;
constexpr WORD kMibSyntaxInteger = 0x02;
constexpr WORD kMibSyntaxOctetString = 0x04;
constexpr WORD kMibSyntaxObjectId = 0x06;
constexpr WORD kMibSyntaxIpAddress = 0x40;
constexpr WORD kMibSyntaxCounter = 0x41;
constexpr WORD kMibSyntaxGauge = 0x42;
constexpr WORD kMibSyntaxTimeTicks = 0x43;

// Fixed value lengths of scalars and columns; 0 means variable.
constexpr WORD kMibSizeVariable = 0;
constexpr WORD kMibSizeInteger = 4;
constexpr WORD kMibSizeDateAndTime = 11;
constexpr WORD kMibSizeHardwareAddress = 6;

constexpr WORD kMibDescriptionFormat = 7;
// The most index components a table of our descriptions may have.
constexpr WORD kMibMaxIndexComponents = 5;

// One object: a scalar, a column, a table or an identity node.
struct MibObjectRecord {
    const WORD* suffix;  // sub-identifiers following the description's prefix
    WORD suffixLength;
    WORD syntax;             // kMibSyntax*, kMibSyntaxNone for a table or an identity node
    WORD sizeOrIndexCount;   // scalar or column: fixed length; table: index component count
    WORD access;             // 0 in every row
    const DWORD* indexList;  // table: the object handle of each index column; otherwise null
};
static_assert(sizeof(MibObjectRecord) == 24);
static_assert(offsetof(MibObjectRecord, suffixLength) == 8 &&
              offsetof(MibObjectRecord, syntax) == 10);
static_assert(offsetof(MibObjectRecord, sizeOrIndexCount) == 12 &&
              offsetof(MibObjectRecord, access) == 14);
static_assert(offsetof(MibObjectRecord, indexList) == 16);

// Entry k names object record k: its handle is mibId * 65536 + objectNumber.
struct MibHandleEntry {
    WORD objectNumber;
    WORD mibId;
    DWORD ordinal;  // the record position; the service does not depend on it
};
static_assert(sizeof(MibHandleEntry) == 8);

// What OvGetMIBInfo returns. The records stay in the plug-in's process, so the pointer fields
// have their native size.
struct MibDescription {
    const WORD* prefix;  // sub-identifiers ended by a 0
    WORD format;         // kMibDescriptionFormat
    WORD mibId;
    const MibObjectRecord* objects;
    const MibHandleEntry* handles;
    DWORD handleCount;
    void (*exitRoutine)();
};
static_assert(sizeof(MibDescription) == 48);
static_assert(offsetof(MibDescription, format) == 8 && offsetof(MibDescription, mibId) == 10);
static_assert(offsetof(MibDescription, objects) == 16 && offsetof(MibDescription, handles) == 24);
static_assert(offsetof(MibDescription, handleCount) == 32 &&
              offsetof(MibDescription, exitRoutine) == 40);

using OvGetMIBInfoProc = const MibDescription* (*)();
// The export of every description plug-in.
constexpr WORD kOvGetMIBInfoOrdinal = 100;

constexpr DWORD mibHandle(WORD mibId, WORD objectNumber) {
    return static_cast<DWORD>(mibId) << 16 | objectNumber;
}

// ---- builders for the plug-ins' constant tables ----

template <WORD... arcs>
inline constexpr WORD kMibArcs[] = {arcs...};
template <DWORD... handles>
inline constexpr DWORD kMibIndexList[] = {handles...};
template <DWORD... handles>
struct MibIndex {};

// A scalar or a column at the suffix `arcs`.
template <WORD... arcs>
constexpr MibObjectRecord mibObject(WORD syntax, WORD size) {
    return {kMibArcs<arcs...>, sizeof...(arcs), syntax, size, 0, nullptr};
}

// A table at the suffix `arcs`, indexed by the columns `handles` (in INDEX order).
template <WORD... arcs, DWORD... handles>
constexpr MibObjectRecord mibTable(MibIndex<handles...>) {
    static_assert(sizeof...(handles) >= 1 && sizeof...(handles) <= kMibMaxIndexComponents);
    return {kMibArcs<arcs...>,        sizeof...(arcs), kMibSyntaxNone, sizeof...(handles), 0,
            kMibIndexList<handles...>};
}

// An identity node: an OID value that OBJECT IDENTIFIER objects may take.
template <WORD... arcs>
constexpr MibObjectRecord mibIdentity() {
    return {kMibArcs<arcs...>, sizeof...(arcs), kMibSyntaxNone, 0, 0, nullptr};
}

// A record with its handle, for descriptions numbered by their handle table.
struct MibRow {
    DWORD handle;
    MibObjectRecord record;
};

template <size_t N>
constexpr std::array<MibObjectRecord, N> mibRecordsOf(const MibRow (&rows)[N]) {
    std::array<MibObjectRecord, N> records{};
    for (size_t k = 0; k < N; ++k) records[k] = rows[k].record;
    return records;
}

template <size_t N>
constexpr std::array<MibHandleEntry, N> mibHandlesOf(const MibRow (&rows)[N]) {
    std::array<MibHandleEntry, N> handles{};
    for (size_t k = 0; k < N; ++k)
        handles[k] = {static_cast<WORD>(rows[k].handle), static_cast<WORD>(rows[k].handle >> 16),
                      static_cast<DWORD>(k)};
    return handles;
}

// Handles numbered by record position: record k is mibId * 65536 + k.
template <size_t N>
constexpr std::array<MibHandleEntry, N> mibHandlesByPosition(WORD mibId) {
    std::array<MibHandleEntry, N> handles{};
    for (size_t k = 0; k < N; ++k)
        handles[k] = {static_cast<WORD>(k), mibId, static_cast<DWORD>(k)};
    return handles;
}

// The one export of a description plug-in, by name and by ordinal 100; `description` is the
// plug-in's constant MibDescription.
#define PORTWISE_MIB_DESCRIPTION(description)                                                \
    extern "C" __attribute__((visibility("default"))) const MibDescription* OvGetMIBInfo() { \
        return &(description);                                                               \
    }                                                                                        \
    namespace {                                                                              \
    const winplat::ExportEntry kMibInfoExports[] = {                                         \
        {"OvGetMIBInfo", kOvGetMIBInfoOrdinal, reinterpret_cast<FARPROC>(&OvGetMIBInfo)}};   \
    }                                                                                        \
    PORTWISE_EXPORTS(kMibInfoExports)
