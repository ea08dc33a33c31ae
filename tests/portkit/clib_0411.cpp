// Japanese texts for the language fallback tests.
#include "win/module.h"

namespace {
const winplat::ResourceString kStrings[] = {
    {401, "ポートモニタ"},
};
}

PORTWISE_RESOURCES(kStrings, nullptr)
