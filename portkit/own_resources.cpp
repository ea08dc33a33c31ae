// Texts the library falls back on when no language library of its own is installed.
#include "win/module.h"

namespace {
const winplat::ResourceString kStrings[] = {
    {401, "Portwise"},
    {403, "Print job error"},
    {404, "Portwise"},
};

// The wait-progress window (its bar is control 1000).
const winplat::ResourceDialog kDialogs[] = {
    // Never shown: the printer's error state is waited for in it.
    {103, R"(
dialog 0 0 120 24 "Printer" popup hidden
static -1 4 8 112 10 "Asking the printer..."
)"},
    {102, R"(
dialog 0 0 160 40 "Portwise" popup caption hidden
progress 1000 8 14 144 10
)"},
};
}  // namespace

PORTWISE_RESOURCES_WITH_DIALOGS(kStrings, nullptr, kDialogs)
