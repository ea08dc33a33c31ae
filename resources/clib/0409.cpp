// English texts of the common port-monitor library (tag "CLib").
#include "win/module.h"

namespace {
const winplat::ResourceString kStrings[] = {
    {401, "Portwise Port Monitor"},
};
}

PORTWISE_RESOURCES(kStrings, nullptr)
