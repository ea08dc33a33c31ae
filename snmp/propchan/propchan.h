// propchan: the default property channel ("propchan.cch", channel 256, the priority channel). It
// maps the property numbers of prophub.h (1, 2, 3, 257, 258, 259, 513) to SNMP objects, reads
// them through snmpmgr, keeps the last value of each per printer and says whether it changed.
#pragma once

#include "snmp/prophub/channel.h"

// ---- results ----
#define OVCH_E_UNEXPECTED (static_cast<LONG>(0x80120000u))  // object, row or property class
#define OVCH_E_UNSUPPORTED (static_cast<LONG>(0x80120001u))
#define OVCH_E_NO_MEMORY (static_cast<LONG>(0x80120002u))
#define OVCH_E_INVALID (static_cast<LONG>(0x80120003u))  // argument, or property already pending
#define OVCH_E_NO_VALUE (static_cast<LONG>(0x80120004u))
#define OVCH_E_NOT_SERVED (static_cast<LONG>(0x80120005u))
#define OVCH_E_GROUPS_BUSY (static_cast<LONG>(0x80120006u))  // 8 updates under way
#define OVCH_E_NO_ROWS (static_cast<LONG>(0x8012000Bu))      // a column walk found no rows

constexpr WORD kPropChanId = 256;
constexpr WORD kPropChanGroups = 8;       // concurrent updates per printer
constexpr WORD kPropChanCommunities = 3;  // community indexes 0 to 2
constexpr size_t kPropChanQueueRows = 8;  // property 3
constexpr size_t kPropChanIppPaths = 3;   // property 513
constexpr size_t kPropChanTextMax = 63;   // properties 2 and 3
constexpr size_t kPropChanPathMax = 255;  // property 513

namespace propchan {
struct ErrorText {
    LONG code;
    const char* text;
};
inline constexpr ErrorText kErrorTexts[] = {
    {OVCH_E_UNEXPECTED, "the printer answered an unexpected object or row"},
    {OVCH_E_UNSUPPORTED, "not supported by the property channel"},
    {OVCH_E_NO_MEMORY, "out of memory"},
    {OVCH_E_INVALID, "invalid argument, or the property is already being read"},
    {OVCH_E_NO_VALUE, "no value received yet"},
    {OVCH_E_NOT_SERVED, "property not served by this channel"},
    {OVCH_E_GROUPS_BUSY, "8 updates are already under way for the printer"},
    {OVCH_E_NO_ROWS, "the printer's table has no rows"},
};
// The text of one of the results above, or null.
inline const char* errorText(LONG result) {
    for (const ErrorText& e : kErrorTexts)
        if (e.code == result) return e.text;
    return nullptr;
}
}  // namespace propchan
