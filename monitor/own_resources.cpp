// The monitor's version information.
#include "win/module.h"

// Gives the module its one string and its version record, whose numbers and text both come from
// the PORTWISE_VERSION macros.
#define PORTWISE_STRINGIFY2(x) #x
// The extra step expands the argument first; # alone would yield the macro's name instead of its
// number.
#define PORTWISE_STRINGIFY(x) PORTWISE_STRINGIFY2(x)

namespace {

const winplat::ResourceString kStrings[] = {{1, "Tarel Portwise 2.0"}};

const winplat::ResourceVersion kVersion = {
    {PORTWISE_VERSION_MAJOR, PORTWISE_VERSION_MINOR, PORTWISE_VERSION_BUILD, 0},
    {PORTWISE_VERSION_MAJOR, PORTWISE_VERSION_MINOR, PORTWISE_VERSION_BUILD, 0},
    0x0409,
    1200,
    "Tarel",
    "Multi-protocol port monitor",
    "Tarel Portwise",
    "",
    PORTWISE_STRINGIFY(PORTWISE_VERSION_MAJOR) "," PORTWISE_STRINGIFY(
        PORTWISE_VERSION_MINOR) "," PORTWISE_STRINGIFY(PORTWISE_VERSION_BUILD),
};

}  // namespace

PORTWISE_RESOURCES(kStrings, &kVersion)
