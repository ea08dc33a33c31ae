#!/usr/bin/env bash
# Runs the benchmarks: one job of BENCH_MB megabytes (default 1024) sent by portwise to a local sink,
# over LPR next to CUPS's "lpd" backend and over RAW next to CUPS's "socket" backend, each sending
# the same file to the same sink, with a plain loopback copy as the limit; prints throughputs,
# ratios and spoold's peak memory.
# Needs root (the backend and the reserved source ports) and the package archive (for the
# backend, taken out of Debian's cups package without installing it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
bin=$PWD/build/default/bin
mb=${BENCH_MB:-1024}
# The job and the spool folder sit in memory where they can, so the disk does not set the pace.
base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "${BENCH_DIR:-$base}/portwise-bench.XXXXXX")
cleanup() {
  [ -n "${sink_pid:-}" ] && kill "$sink_pid" 2>/dev/null || true
  PORTWISE_HOME=$work/home "$bin/portwise" spooler stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# CUPS's lpd backend, extracted from the package.
cache=$PWD/bench/.cache
backend=$cache/usr/lib/cups/backend-available/lpd
if [ ! -x "$backend" ]; then
  mkdir -p "$cache"
  (cd "$cache" && apt-get download cups >/dev/null 2>&1 && dpkg -x cups_*.deb . ) ||
    echo "bench: cannot fetch CUPS's backend; its column stays empty" >&2
fi

file=$work/job.bin
head -c "$((mb * 1024 * 1024))" /dev/urandom > "$file"
port=5790
"$bin/lpd_sink" "$port" > "$work/sink.out" &
sink_pid=$!
until grep -q listening "$work/sink.out" 2>/dev/null; do sleep 0.05; done

rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
last() { tail -n 1 "$work/sink.out" | awk '{ print $2 }'; }
elapsed() { local start=$1; awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }'; }
bytes=$((mb * 1024 * 1024))

# The limit: one connection, the file in 1 MiB writes, into the same sink.
kill "$sink_pid"; wait "$sink_pid" 2>/dev/null || true
"$bin/lpd_sink" "$port" --raw > "$work/sink.out" &
sink_pid=$!
until grep -q listening "$work/sink.out" 2>/dev/null; do sleep 0.05; done
start=$(date +%s.%N); "$bin/loopback_send" "$port" "$file"; t_limit=$(elapsed "$start")
kill "$sink_pid"; wait "$sink_pid" 2>/dev/null || true
"$bin/lpd_sink" "$port" > "$work/sink.out" &
sink_pid=$!
until grep -q listening "$work/sink.out" 2>/dev/null; do sleep 0.05; done

# Ours: portwise print --wait through spoold, portmux and lprport, streaming.
export PORTWISE_HOME=$work/home
mkdir -p "$PORTWISE_HOME/system"
printf '[LprSystem]\nLpdPort=%s\n' "$port" > "$PORTWISE_HOME/system/LPRPORTM.INI"
"$bin/portwise" reg set 'HKLM\SYSTEM\CurrentControlSet\Control\Print\Monitors\Tarel Portwise 2.0' Driver sz "$bin/libportmux.so" >/dev/null
"$bin/portwise" spooler start >/dev/null
"$bin/portwise" port add lpr 127.0.0.1@lp
"$bin/portwise" printer add bench 127.0.0.1@lp
start=$(date +%s.%N); "$bin/portwise" print bench "$file" --wait >/dev/null 2>&1; t_ours=$(elapsed "$start")
spoold_pid=$("$bin/portwise" spooler status | sed -n 's/.*pid \([0-9]*\).*/\1/p')
peak_kb=$(awk '/VmHWM/ { print $2 }' "/proc/$spoold_pid/status" 2>/dev/null || echo "?")

t_cups=""
if [ -x "$backend" ]; then
  start=$(date +%s.%N)
  DEVICE_URI="lpd://127.0.0.1:$port/lp" "$backend" 1 root bench 1 "" "$file" >/dev/null 2>&1 || true
  t_cups=$(elapsed "$start")
fi

echo "LPR, $mb MiB job:"
echo "  loopback limit   $(rate $bytes "$t_limit") MB/s"
echo "  portwise         $(rate $bytes "$t_ours") MB/s   (ratio to the limit $(awk -v a="$t_limit" -v b="$t_ours" 'BEGIN { printf "%.2f", a / b }'); spoold peak memory ${peak_kb} KiB)"
if [ -n "$t_cups" ]; then
  echo "  CUPS lpd backend $(rate $bytes "$t_cups") MB/s   (portwise / CUPS $(awk -v a="$t_cups" -v b="$t_ours" 'BEGIN { printf "%.2f", a / b }'))"
fi

# RAW: the same file to a sink that reads each connection to its end; portwise through rawport,
# next to CUPS's "socket" backend.
kill "$sink_pid"; wait "$sink_pid" 2>/dev/null || true
"$bin/lpd_sink" "$port" --raw > "$work/sink.out" &
sink_pid=$!
until grep -q listening "$work/sink.out" 2>/dev/null; do sleep 0.05; done
"$bin/portwise" port add raw 127.0.0.1 --port "$port" >/dev/null
"$bin/portwise" printer add bench-raw 127.0.0.1_RAW
start=$(date +%s.%N); "$bin/portwise" print bench-raw "$file" --wait >/dev/null 2>&1; t_raw=$(elapsed "$start")
peak_kb=$(awk '/VmHWM/ { print $2 }' "/proc/$spoold_pid/status" 2>/dev/null || echo "?")
t_socket=""
socket_backend=$cache/usr/lib/cups/backend-available/socket
if [ -x "$socket_backend" ]; then
  start=$(date +%s.%N)
  DEVICE_URI="socket://127.0.0.1:$port" "$socket_backend" 1 root bench 1 "" "$file" >/dev/null 2>&1 || true
  t_socket=$(elapsed "$start")
fi

echo "RAW, $mb MiB job:"
echo "  loopback limit       $(rate $bytes "$t_limit") MB/s"
echo "  portwise             $(rate $bytes "$t_raw") MB/s   (ratio to the limit $(awk -v a="$t_limit" -v b="$t_raw" 'BEGIN { printf "%.2f", a / b }'); spoold peak memory ${peak_kb} KiB)"
if [ -n "$t_socket" ]; then
  echo "  CUPS socket backend  $(rate $bytes "$t_socket") MB/s   (portwise / CUPS $(awk -v a="$t_socket" -v b="$t_raw" 'BEGIN { printf "%.2f", a / b }'))"
fi
