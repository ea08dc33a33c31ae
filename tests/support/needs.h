// For tests that need a real peer, a tool or root: on a developer's machine such a test is
// skipped when what it needs is missing; in CI (CI set), where the project installs everything,
// it fails instead, so that a protocol is never left untested there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace testing_support {

inline bool inCi() {
    const char* ci = std::getenv("CI");
    return ci && *ci && std::string(ci) != "0" && std::string(ci) != "false";
}

}  // namespace testing_support

// Ends the test: a failure in CI, else a skip, with `message` saying what is missing.
#define SKIP_OUTSIDE_CI(message)                    \
    do {                                            \
        if (::testing_support::inCi()) {            \
            GTEST_FAIL() << "missing: " << message; \
        } else {                                    \
            GTEST_SKIP() << message;                \
        }                                           \
    } while (0)
