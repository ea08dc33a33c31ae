# Shared by the package tests: how a check fails, and how a test without its tools ends (a skip
# on a developer's machine, a failure in CI, where scripts/setup.sh installs everything).
set -euo pipefail

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# check DESCRIPTION COMMAND...: the command must succeed.
check() {
  local what=$1
  shift
  if ! "$@"; then fail "$what"; fi
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
# ... | matches PATTERN: whether a line of the input matches. It reads the whole input, so that
# the writer never dies of a closed pipe (which pipefail would count as a failure).
matches() {
  local count
  count=$(grep -c "$@" || true)
  [ "$count" -gt 0 ]
}
in_ci() {
  case "${CI:-}" in "" | 0 | false) return 1 ;; *) return 0 ;; esac
}
# needs WHAT: ends the test when WHAT (a reason) keeps it from running.
needs() {
  if in_ci; then
    echo "FAIL: missing: $*" >&2
    exit 1
  fi
  echo "skipped: $*"
  exit 77
}
need_tools() {
  local tool
  for tool in "$@"; do command -v "$tool" >/dev/null || needs "$tool"; done
}
# The packages the build made: portwise, portwise-qt and their -dbgsym packages.
packages_dir=${PACKAGES_DIR:?the folder with the packages}
main_deb=$(ls "$packages_dir"/portwise_*.deb)
qt_deb=$(ls "$packages_dir"/portwise-qt_*.deb 2>/dev/null || true)
