#!/usr/bin/env bash
# Runs a test program on a private X server. Without xvfb-run the run is skipped (77) on a
# developer's machine and fails in CI, where the project installs it.
set -u
if ! command -v xvfb-run >/dev/null; then
  case "${CI:-}" in
    ""|0|false) echo "xvfb-run is not installed: skipped" >&2; exit 77 ;;
    *) echo "missing: xvfb-run (scripts/setup.sh installs it)" >&2; exit 1 ;;
  esac
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
