// The community table: "public", the three communities of the machine's settings, and the
// names callers register; the lookup of a received community.
#include <cctype>
#include <cstring>

#include "snmp/snmpmgr/engine_internal.h"
#include "win/dpapi.h"
#include "win/log.h"
#include "win/registry.h"

namespace snmpmgr {

// Reads the communities of indexes 1 to 3. One that is set but does not open here is left out, so
// that requests naming it fail (0x80043007) rather than go out with another community.
void loadCommunities(Engine& e) {
    for (size_t i = 1; i <= std::size(kDefaultCommunities); ++i) {
        std::string value = "Community" + std::to_string(i), clear;
        switch (winplat::readSealedSetting(HKEY_LOCAL_MACHINE, kSettingsKey, value.c_str(), clear)) {
            case winplat::SealedSetting::kAbsent:
                e.communities[i] = kDefaultCommunities[i - 1];
                break;
            case winplat::SealedSetting::kOpened:
                if (!clear.empty() && clear.size() <= kCommunityChars) {
                    e.communities[i] = clear;
                    break;
                }
                [[fallthrough]];
            case winplat::SealedSetting::kUnreadable:
                e.communities[i].clear();
                winplat::logLine("snmpmgr", "the stored " + value +
                                                " does not open with this machine's key; "
                                                "requests naming it fail until it is set again");
                break;
        }
    }
}

std::string communityName(WORD index) {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    return index < kCommunitySlots ? e.communities[index] : std::string();
}

// The index of a trap's community in the table (compared in lower case), or 9.
WORD communityIndexOf(std::string_view received) {
    std::string lower(received);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    for (WORD i = 0; i < kCommunitySlots; ++i)
        if (!e.communities[i].empty() && e.communities[i] == lower) return i;
    return kUnknownCommunity;
}

}  // namespace snmpmgr

using namespace snmpmgr;

extern "C" {

LONG OvMibRegisterCommunity(const char* name, WORD* index) {
    if (!name || !index) return OVMIB_E_INVALID;
    if (std::strlen(name) > kCommunityChars) return OVMIB_E_NAME;
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    for (WORD i = 0; i < kCommunitySlots; ++i)
        if (e.communities[i] == name) {
            *index = i;
            return 0;
        }
    for (WORD i = 0; i < kCommunitySlots; ++i)
        if (e.communities[i].empty()) {
            e.communities[i] = name;
            *index = i;
            return 0;
        }
    return OVMIB_E_COMMUNITY_FULL;
}

LONG OvMibGetCommunityName(WORD index, DWORD size, char* buffer) {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    if (index >= kCommunitySlots || e.communities[index].empty()) return OVMIB_E_COMMUNITY_UNKNOWN;
    const std::string& name = e.communities[index];
    if (!buffer || size < name.size() + 1) return OVMIB_E_NAME;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return 0;
}

}  // extern "C"
