#!/usr/bin/env bash
# Runs the benchmarks: one job of BENCH_MB megabytes (default 1024) sent by portwise to a local sink,
# over LPR next to CUPS's "lpd" backend and over RAW next to CUPS's "socket" backend, each sending
# the same file to the same sink, with a plain loopback copy as the limit, over IPP next to CUPS's
# "ipp" backend (streamed and spooled, and a 1 KB job), and an HTTP chunked POST through httpcli
# next to curl, and the IPP codec next to libcups, and the SNMP runtime's context hand-over next
# to a plain mutex and condition variable, and the SNMP engine's GetRequests next to net-snmp's
# library against a local snmpd, a status round over 1000 printers through the property handler,
# and the SNMP codec next to net-snmp's library; prints throughputs, ratios, peak memory and
# processor times.
# Needs root (the backend and the reserved source ports) and the package archive (for the
# backend, taken out of Debian's cups package without installing it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# libcups's headers, for the IPP codec next to libcups.
dpkg -s libcups2-dev >/dev/null 2>&1 || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
  --no-install-recommends libcups2-dev >/dev/null || echo "bench: no libcups2-dev; the IPP codec column stays empty" >&2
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
  [ -n "${http_sink_pid:-}" ] && kill "$http_sink_pid" 2>/dev/null || true
  PORTWISE_HOME=$work/home "$bin/portwise" spooler stop >/dev/null 2>&1 || true
  rm -rf "$work"
  [ -n "${http_home:-}" ] && rm -rf "$http_home" || true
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
# (Re)starts the sink on $port; "--raw" makes it read each connection to its end.
sink() {
  if [ -n "${sink_pid:-}" ]; then kill "$sink_pid"; wait "$sink_pid" 2>/dev/null || true; fi
  "$bin/lpd_sink" "$port" "$@" > "$work/sink.out" &
  sink_pid=$!
  until grep -q listening "$work/sink.out" 2>/dev/null; do sleep 0.05; done
}

rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The shell's own clock: reading it starts no process (a "date" would add its start-up, several
# milliseconds on a small virtual machine, to every short timing).
elapsed() { local start=$1 end=${EPOCHREALTIME/,/.}; awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }'; }
bytes=$((mb * 1024 * 1024))

# The limit: one connection, the file in 1 MiB writes, into the same sink.
sink --raw
# Every contestant runs BENCH_RUNS times (default 3) and keeps its best time, so that one
# disturbance of the virtual machine does not decide a ratio.
runs=${BENCH_RUNS:-3}
best() { # command... -> the shortest of $runs timings
  local t b=""
  for _ in $(seq "$runs"); do
    t=$("$@")
    b=$(awk -v a="$t" -v b="$b" 'BEGIN { print (b == "" || a < b) ? a : b }')
  done
  echo "$b"
}
# Every contestant has a time-out: a program is cut after $limit seconds (a shell function
# given to timed cuts its own programs the same way).
limit=${BENCH_LIMIT:-600}
timed() {
  local start=${EPOCHREALTIME/,/.}
  if declare -F "$1" >/dev/null; then "$@" >/dev/null 2>&1 || true
  else timeout "$limit" "$@" >/dev/null 2>&1 || true; fi
  elapsed "$start"
}
t_limit=$(best timed "$bin/loopback_send" "$port" "$file")
sink

# Ours: portwise print --wait through spoold, portmux and lprport, streaming.
export PORTWISE_HOME=$work/home
mkdir -p "$PORTWISE_HOME/system"
printf '[LprSystem]\nLpdPort=%s\n' "$port" > "$PORTWISE_HOME/system/LPRPORTM.INI"
"$bin/portwise" reg set 'HKLM\SYSTEM\CurrentControlSet\Control\Print\Monitors\Tarel Portwise 2.0' Driver sz "$bin/libportmux.so" >/dev/null
"$bin/portwise" spooler start >/dev/null
"$bin/portwise" port add lpr 127.0.0.1@lp
"$bin/portwise" printer add bench 127.0.0.1@lp
# Delivering a job that is already spooled, as a backend is handed a spooled file: the job is
# held while it is spooled, then released; the time runs from the release until it was sent.
delivered() { # PRINTER -> seconds
  local id
  id=$("$bin/portwise" print "$1" "$file" --hold | awk '{ print $2 }')
  timed "$bin/portwise" job resume "$1" "$id" --wait
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# One protocol's lines: TITLE, our end-to-end time (spooling included), our delivery time, the
# backend's name and its time (empty when it is missing).
report() {
  local title=$1 t_ours=$2 t_deliver=$3 peer=$4 t_peer=$5 peak_kb
  peak_kb=$(awk '/VmHWM/ { print $2 }' "/proc/$spoold_pid/status" 2>/dev/null || echo "?")
  echo "$title, $mb MiB job:"
  printf '  %-30s %s MB/s\n' "loopback limit" "$(rate $bytes "$t_limit")"
  printf '  %-30s %s MB/s   (ratio to the limit %s%s)\n' "portwise, spooled job sent" \
    "$(rate $bytes "$t_deliver")" "$(ratio "$t_limit" "$t_deliver")" \
    "${t_peer:+; portwise / CUPS $(ratio "$t_peer" "$t_deliver")}"
  printf '  %-30s %s MB/s   (ratio to the limit %s; spoold peak memory %s KiB)\n' \
    "portwise print --wait" "$(rate $bytes "$t_ours")" "$(ratio "$t_limit" "$t_ours")" "$peak_kb"
  [ -z "$t_peer" ] && return
  printf '  %-30s %s MB/s   (sends a spooled file)\n' "CUPS $peer backend" "$(rate $bytes "$t_peer")"
}

# A first job warms the spooler up (memory a virtual machine never touched is slow on first use);
# the second is timed.
timed "$bin/portwise" print bench "$file" --wait >/dev/null
t_ours=$(best timed "$bin/portwise" print bench "$file" --wait)
t_deliver=$(best delivered bench)
spoold_pid=$("$bin/portwise" spooler status | sed -n 's/.*pid \([0-9]*\).*/\1/p')
t_cups=""
[ -x "$backend" ] && t_cups=$(DEVICE_URI="lpd://127.0.0.1:$port/lp" best timed "$backend" 1 root bench 1 "" "$file")
report LPR "$t_ours" "$t_deliver" lpd "$t_cups"

# RAW: the same file to a sink that reads each connection to its end; portwise through rawport,
# next to CUPS's "socket" backend.
sink --raw
"$bin/portwise" port add raw 127.0.0.1 --port "$port" >/dev/null
"$bin/portwise" printer add bench-raw 127.0.0.1_RAW
timed "$bin/portwise" print bench-raw "$file" --wait >/dev/null
t_raw=$(best timed "$bin/portwise" print bench-raw "$file" --wait)
t_raw_deliver=$(best delivered bench-raw)
socket_backend=$cache/usr/lib/cups/backend-available/socket
t_socket=""
[ -x "$socket_backend" ] && t_socket=$(DEVICE_URI="socket://127.0.0.1:$port" best timed "$socket_backend" 1 root bench 1 "" "$file")
report RAW "$t_raw" "$t_raw_deliver" socket "$t_socket"

# A spooler polled for months: 100,000 client calls, each on a connection of its own.
echo "Spooler client calls:"
printf '  '
"$bin/spool_calls" "${BENCH_CALLS:-100000}"

# HTTP: the same file POSTed chunked by httpcli (through bench/http_post, 1 MiB blocks) and by
# curl, to a sink that reads each body and answers 200. httpcli also keeps every body byte in
# its replay copy (for sending the request again after an authentication challenge).
http_port=$((port + 1))
"$bin/http_sink" "$http_port" > "$work/http_sink.out" &
http_sink_pid=$!
until grep -q listening "$work/http_sink.out" 2>/dev/null; do sleep 0.05; done
# httpcli keeps its replay copy in the instance's temporary folder, which an installed system has
# on disk (the default instance, /var/lib/portwise); in a memory file system it would take RAM.
http_home=$(mktemp -d "${BENCH_HTTP_DIR:-/var/tmp}/portwise-bench-http.XXXXXX")
post_ours() { PORTWISE_HOME=$http_home "$bin/http_post" "$http_port" "$file" > "$work/http_post.out"; }
post_curl() {
  curl -s -o /dev/null -X POST -T "$file" -H 'Transfer-Encoding: chunked' -H 'Expect:' \
    "http://127.0.0.1:$http_port/ipp/print"
}
timed post_ours >/dev/null
t_http=$(best timed post_ours)
t_curl=""
if command -v curl >/dev/null; then timed post_curl >/dev/null; t_curl=$(best timed post_curl); fi
kill "$http_sink_pid" 2>/dev/null || true
echo "HTTP chunked POST, $mb MiB body:"
printf '  %-22s %s MB/s   (peak memory%s)\n' httpcli "$(rate $bytes "$t_http")" "$(cat "$work/http_post.out")"
[ -n "$t_curl" ] && printf '  %-22s %s MB/s   (httpcli / curl %s)\n' curl "$(rate $bytes "$t_curl")" \
  "$(awk -v a="$t_curl" -v b="$t_http" 'BEGIN { printf "%.2f", a / b }')"

# IPP: a spooled job delivered through ippport to our IPP sink (it takes every job at once),
# streamed (chunked) and spooled (Content-Length), next to CUPS's "ipp" backend (from Debian's
# cups-daemon package, extracted as the others) sending the same file to the same sink; and a
# 1 KB job, print --wait until the printer took it, next to the backend alone.
ipp_backend=$cache/cups-daemon/usr/lib/cups/backend/ipp
if [ ! -x "$ipp_backend" ]; then
  mkdir -p "$cache/cups-daemon"
  (cd "$cache/cups-daemon" && apt-get download cups-daemon >/dev/null 2>&1 &&
     dpkg -x cups-daemon_*.deb . ) ||
    echo "bench: cannot fetch CUPS's ipp backend; its column stays empty" >&2
fi
ipp_port=$((port + 2))
"$bin/http_sink" "$ipp_port" --ipp > "$work/ipp_sink.out" &
ipp_sink_pid=$!
cleanup_ipp() { kill "$ipp_sink_pid" 2>/dev/null || true; }
until grep -q listening "$work/ipp_sink.out" 2>/dev/null; do sleep 0.05; done
ipp_url="ipp://127.0.0.1:$ipp_port/ipp/print"
"$bin/portwise" port add ipp "$ipp_url" --streaming --watch-jobs 0 >/dev/null
"$bin/portwise" printer add bench-ipp "$ipp_url"
"$bin/portwise" port add ipp "$ipp_url/spooled" --spooled --watch-jobs 0 >/dev/null
"$bin/portwise" printer add bench-ipp-spooled "$ipp_url/spooled"
timed "$bin/portwise" print bench-ipp "$file" --wait >/dev/null
t_ipp=$(best timed "$bin/portwise" print bench-ipp "$file" --wait)
t_ipp_deliver=$(best delivered bench-ipp)
t_ipp_spooled=$(best delivered bench-ipp-spooled)
t_ipp_cups=""
ipp_backend_run() { # FILE
  DEVICE_URI="$ipp_url?waitjob=false&waitprinter=false" timeout "$limit" "$ipp_backend" 1 root bench 1 "" "$1"
}
[ -x "$ipp_backend" ] && t_ipp_cups=$(best timed ipp_backend_run "$file")
report IPP "$t_ipp" "$t_ipp_deliver" ipp "$t_ipp_cups"
printf '  %-30s %s MB/s   (ratio to the limit %s%s)\n' "portwise, spooled port" \
  "$(rate $bytes "$t_ipp_spooled")" "$(ratio "$t_limit" "$t_ipp_spooled")" \
  "${t_ipp_cups:+; portwise / CUPS $(ratio "$t_ipp_cups" "$t_ipp_spooled")}"
# A small job: the median of 21 "print --wait" runs on each port, next to the backend's median
# alone. Its requests are small, so the HTTP client sends them without its pause for an early
# refusal (spent only before a block worth sparing): the command's start, the spooler and the
# two requests (the printer check and the Print-Job) are what it takes.
small=$work/small.bin
head -c 1024 /dev/urandom > "$small"
ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t * 1000 }'; }
small_ours=$(for _ in $(seq 21); do timed "$bin/portwise" print bench-ipp "$small" --wait; done | median)
small_spooled=$(for _ in $(seq 21); do timed "$bin/portwise" print bench-ipp-spooled "$small" --wait; done | median)
small_cups=""
[ -x "$ipp_backend" ] && small_cups=$(for _ in $(seq 21); do timed ipp_backend_run "$small"; done | median)
printf '  1 KB job, print --wait        %s ms median streamed, %s ms spooled%s\n' "$(ms "$small_ours")" \
  "$(ms "$small_spooled")" "${small_cups:+ (CUPS ipp backend alone $(ms "$small_cups") ms)}"
cleanup_ipp

# The IPP codec next to libcups on the same messages.
if [ -x "$bin/ipp_codec_bench" ]; then "$bin/ipp_codec_bench"; fi

# The SNMP side's runtime: a deferred call to another context and back, next to a plain mutex
# and condition variable hand-over.
"$bin/taskrt_bench"

# SNMP: single-object GetRequests with one in flight against a local snmpd, our engine next to
# net-snmp's library in a plain loop, the same count each in alternating rounds.
bench/snmp_engine.sh "$bin"

# A status round over 1000 printers (one snmpd on 1000 loopback addresses) through prophub.
bench/status_round.sh "$bin"

# The SNMP codec next to net-snmp's library: one GetResponse of 10 varbinds encoded and decoded.
if [ -x "$bin/snmp_codec_bench" ]; then
  "$bin/snmp_codec_bench"
else
  echo "bench: no libsnmp (package libsnmp-dev); the SNMP codec lines are left out" >&2
fi
