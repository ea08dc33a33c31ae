#!/usr/bin/env bash
# Sets up, builds, and runs the portwise front end with the given arguments. Without arguments it
# stores the monitor's settings in the registry and shows them. The instance lives in
# PORTWISE_HOME (default: .run/home in this checkout).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null

export PORTWISE_HOME="${PORTWISE_HOME:-$PWD/.run/home}"
portwise=build/default/bin/portwise
if [ $# -gt 0 ]; then
  exec "$portwise" "$@"
fi
monitor='HKLM\SYSTEM\CurrentControlSet\Control\Print\Monitors\Tarel Portwise 2.0'
"$portwise" reg set "$monitor" Viewer sz jobwatch.exe
"$portwise" reg set "$monitor" ValidJobsWatch dword 1
"$portwise" reg set "$monitor" JobsInterval dword 10
"$portwise" reg export "$monitor"
