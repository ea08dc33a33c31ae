#!/usr/bin/env bash
# A status round over many printers through the property handler: one snmpd answers on
# BENCH_PRINTERS (default 1000) loopback addresses 127.1.x.y, each a printer serving the status
# columns (hrDeviceStatus, hrPrinterStatus, hrPrinterDetectedErrorState); status_round_bench
# keeps a handler object per printer with the status monitor's periodic request. A process holds
# at most 256 handler objects (and the engine 256 sessions), so the printers are shared among
# processes of 250, run side by side; each spreads its printers' starts over the first half of
# the interval, as a monitor of many printers spreads its polls. Each round must complete within
# its interval; prints per process the rounds, the round times and the processor time per round
# (prophub, its channel, the engine and the runtime), and the processor time of a round over all
# the printers.
# Usage: bench/status_round.sh BIN_FOLDER   (bench/run.sh runs it after its build)
# BENCH_PRINTERS (1000), BENCH_ROUND_INTERVAL (milliseconds, 10000), BENCH_ROUNDS (3),
# BENCH_LIMIT (seconds a process may take, 600).
set -euo pipefail
bin=${1:?usage: status_round.sh BIN_FOLDER}
printers=${BENCH_PRINTERS:-1000}
interval=${BENCH_ROUND_INTERVAL:-10000}
rounds=${BENCH_ROUNDS:-3}
limit=${BENCH_LIMIT:-600}
per_process=250
if [ ! -x /usr/sbin/snmpd ] || [ ! -x "$bin/status_round_bench" ]; then
  echo "bench: no snmpd or no status_round_bench; the status round is left out" >&2
  exit 0
fi
. "$(dirname "$0")/snmpd_bench.sh"
bench_snmpd_folder status-bench
port=$(bench_free_udp_port)
# Printer n listens on 127.1.(n / 250).(n % 250 + 1); the whole of 127/8 is on the loopback.
addresses=""
for n in $(seq 0 $((printers - 1))); do
  addresses+="udp:127.1.$((n / per_process)).$((n % per_process + 1)):$port,"
done
# Each printer: running (2), idle (3), no paper (0x40, "@"). The agent's own device and printer
# tables are left out, so these rows are the columns.
cat > "$dir/snmpd.conf" <<EOF
rocommunity public 127.0.0.0/8
dontLogTCPWrappersConnects yes
override .1.3.6.1.2.1.25.3.2.1.5.1 integer 2
override .1.3.6.1.2.1.25.3.5.1.1.1 integer 3
override .1.3.6.1.2.1.25.3.5.1.2.1 octet_str "@"
EOF
bench_start_snmpd "${addresses%,}"
last="127.1.$(((printers - 1) / per_process)).$(((printers - 1) % per_process + 1))"
for _ in $(seq 100); do
  snmpget -v1 -c public -t 1 -r 0 "$last:$port" .1.3.6.1.2.1.25.3.2.1.5.1 >/dev/null 2>&1 && break
  sleep 0.1
done

pids=()
for first in $(seq 0 "$per_process" $((printers - 1))); do
  count=$((printers - first < per_process ? printers - first : per_process))
  mkdir -p "$dir/home.$first"
  (PORTWISE_HOME=$dir/home.$first timeout "$limit" "$bin/status_round_bench" "$port" "$first" \
     "$count" "$interval" "$rounds" > "$dir/out.$first" 2> "$dir/err.$first" || true) &
  pids+=($!)
done
wait "${pids[@]}"

printf 'Status round over %s printers through prophub, %s rounds of %s ms, processes of %s:\n' \
  "$printers" "$rounds" "$interval" "$per_process"
ok=1
total_cpu=0
for first in $(seq 0 "$per_process" $((printers - 1))); do
  head -3 "$dir/err.$first" >&2 || true
  read -r count completed expected failed_rounds failed_props longest median widest cpu \
    < "$dir/out.$first" || { ok=0; echo "  printers from $first: no result ($(head -c 200 "$dir/err.$first"))"; continue; }
  printf '  %3s printers: %s of %s rounds, %s failed (%s properties); a printer'"'"'s round %s ms median, %s ms at most; all %s in %s ms at most; processor %s ms a round\n' \
    "$count" "$completed" "$expected" "$failed_rounds" "$failed_props" "$median" "$longest" \
    "$count" "$widest" "$cpu"
  total_cpu=$(awk -v a="$total_cpu" -v b="$cpu" 'BEGIN { print a + b }')
  [ "$completed" = "$expected" ] && [ "$failed_rounds" = 0 ] || ok=0
  awk -v w="$widest" -v i="$interval" 'BEGIN { exit !(w < i) }' || ok=0
done
printf '  processor time of one round over all %s printers: %s ms\n' "$printers" "$total_cpu"
if [ "$ok" = 1 ]; then echo "  every round completed, and within its interval"
else echo "  NOT every round completed, or not within its interval"; fi
