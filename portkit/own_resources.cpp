// Texts the library falls back on when no language library of its own is installed.
#include "win/module.h"

namespace {
const winplat::ResourceString kStrings[] = {
    {401, "Portwise"},
};
}

PORTWISE_RESOURCES(kStrings, nullptr)
