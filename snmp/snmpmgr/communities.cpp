// The community table: "public", the three communities of the machine's settings, and the
// names callers register; the lookup of a received community.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "snmp/snmpmgr/engine_internal.h"
#include "win/dpapi.h"
#include "win/log.h"
#include "win/registry.h"

namespace snmpmgr {
namespace {

void setSlot(Engine& e, size_t i, std::string_view name) {
    std::memset(e.communities[i], 0, sizeof e.communities[i]);
    std::memcpy(e.communities[i], name.data(), std::min(name.size(), kCommunityChars));
}

std::string_view slot(const Engine& e, size_t i) {
    return e.communities[i];
}

}  // namespace

// Indexes 1 to 3 come from the machine's settings, sealed. One that is set but does not open
// here is left out, so that requests naming it fail (0x80043007) rather than go out with
// another community.
void loadCommunities(Engine& e) {
    clearCommunities(e);
    setSlot(e, 0, "public");
    for (size_t i = 1; i <= std::size(kDefaultCommunities); ++i) {
        std::string value = "Community" + std::to_string(i), clear;
        switch (winplat::readSealedSetting(HKEY_LOCAL_MACHINE, kSettingsKey, value.c_str(), clear)) {
            case winplat::SealedSetting::kAbsent:
                setSlot(e, i, kDefaultCommunities[i - 1]);
                break;
            case winplat::SealedSetting::kOpened:
                if (!clear.empty() && clear.size() <= kCommunityChars) {
                    setSlot(e, i, clear);
                    break;
                }
                [[fallthrough]];
            case winplat::SealedSetting::kUnreadable:
                winplat::logLine("snmpmgr", "the stored " + value +
                                                " does not open with this machine's key; "
                                                "requests naming it fail until it is set again");
                break;
        }
        std::fill(clear.begin(), clear.end(), '\0');
    }
}

void clearCommunities(Engine& e) {
    std::memset(e.communities, 0, sizeof e.communities);
}

std::string communityName(WORD index) {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    return index < kCommunitySlots ? std::string(slot(e, index)) : std::string();
}

// The index of a trap's community in the table (compared in lower case), or 9.
WORD communityIndexOf(std::string_view received) {
    std::string lower(received);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    for (WORD i = 0; i < kCommunitySlots; ++i)
        if (!slot(e, i).empty() && slot(e, i) == lower) return i;
    return kUnknownCommunity;
}

}  // namespace snmpmgr

using namespace snmpmgr;

extern "C" {

// An empty name is refused: an empty slot is a free one.
LONG OvMibRegisterCommunity(const char* name, WORD* index) {
    if (!name || !index || !*name) return OVMIB_E_INVALID;
    if (std::strlen(name) > kCommunityChars) return OVMIB_E_NAME;
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    for (WORD i = 0; i < kCommunitySlots; ++i)
        if (slot(e, i) == name) {
            *index = i;
            return 0;
        }
    for (WORD i = 0; i < kCommunitySlots; ++i)
        if (slot(e, i).empty()) {
            setSlot(e, i, name);
            *index = i;
            return 0;
        }
    return OVMIB_E_COMMUNITY_FULL;
}

LONG OvMibGetCommunityName(WORD index, DWORD size, char* buffer) {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    if (index >= kCommunitySlots || slot(e, index).empty()) return OVMIB_E_COMMUNITY_UNKNOWN;
    std::string_view name = slot(e, index);
    if (!buffer || size < name.size() + 1) return OVMIB_E_NAME;
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    return 0;
}

}  // extern "C"
