// Where the renderer tests put their PNGs, and the Qt platform they draw on.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_home.h"

namespace qt_test {

// The folder for PNGs below the build folder, one per Qt platform (kept as CI artifacts). The
// tests draw offscreen unless a platform was chosen (the xvfb run chooses xcb); the programs they
// start keep quiet about what the libraries under Qt keep for the life of the process and
// about orderings inside Qt the thread sanitizer cannot see.
inline std::string pngFolder(const std::string& sub = "") {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("LSAN_OPTIONS", "suppressions=" QT_SUPPRESSIONS "/lsan_qt.supp", 1);
    setenv("TSAN_OPTIONS", "suppressions=" QT_SUPPRESSIONS "/tsan_qt.supp", 1);
    std::string folder =
        testing_support::binFolder() + "/../dialog-png/" + std::getenv("QT_QPA_PLATFORM") + sub;
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace qt_test
