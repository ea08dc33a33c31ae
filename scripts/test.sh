#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UBSan, and runs every test. Extra arguments go to
# ctest (for example -L platform).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# In CI (CI set) warnings are errors.
werror=OFF
case "${CI:-}" in "" | 0 | false) ;; *) werror=ON ;; esac
cmake --preset asan -DPORTWISE_WERROR=$werror >/dev/null
cmake --build --preset asan
ctest --preset asan --parallel "$(nproc)" "$@"
