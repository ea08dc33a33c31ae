#!/usr/bin/env bash
# The SNMP engine next to net-snmp's library: single-object GetRequests for sysName, one in
# flight, against one local snmpd; our engine (snmp_engine_bench -n COUNT, window 1) and a plain
# loop of snmp_synch_response (netsnmp_get_bench COUNT) each do the same count in every round,
# the rounds alternating so that both meet the same moments of a busy machine, each program cut
# after its time-out. Prints each side's median rate and processor time per request, and the
# ratio of the rates.
# Usage: bench/snmp_engine.sh BIN_FOLDER   (bench/run.sh runs it after its build)
# BENCH_SNMP_ROUNDS (default 9), BENCH_SNMP_COUNT (default 20000), BENCH_LIMIT (seconds, 600).
set -euo pipefail
bin=${1:?usage: snmp_engine.sh BIN_FOLDER}
rounds=${BENCH_SNMP_ROUNDS:-9}
count=${BENCH_SNMP_COUNT:-20000}
limit=${BENCH_LIMIT:-600}
if [ ! -x /usr/sbin/snmpd ]; then
  echo "bench: no snmpd; the SNMP engine line is left out" >&2
  exit 0
fi
if [ ! -x "$bin/netsnmp_get_bench" ]; then
  echo "bench: no libsnmp (package libsnmp-dev); the SNMP engine line is left out" >&2
  exit 0
fi
. "$(dirname "$0")/snmpd_bench.sh"
bench_snmpd_folder snmp-bench
port=$(bench_free_udp_port)
printf 'rocommunity public 127.0.0.1\nsysName bench\n' > "$dir/snmpd.conf"
bench_start_snmpd "udp:127.0.0.1:$port"
# Ready when it answers.
for _ in $(seq 50); do
  timeout 5 "$bin/netsnmp_get_bench" "$port" 1 >/dev/null 2>&1 && break
  sleep 0.1
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
: > "$dir/rounds"
# Each program prints its rate and its processor time per request (microseconds, all threads).
for _ in $(seq "$rounds"); do
  ours=$(PORTWISE_HOME=$dir timeout "$limit" "$bin/snmp_engine_bench" "$port" -n "$count" || echo 0 0)
  theirs=$(timeout "$limit" "$bin/netsnmp_get_bench" "$port" "$count" || echo 0 0)
  echo "$ours $theirs" >> "$dir/rounds"
done
column() { awk -v c="$1" '{ print $c }' "$dir/rounds" | median; }
ours_rate=$(column 1)
theirs_rate=$(column 3)
printf 'SNMP GetRequests, one in flight, %s a round, median of %s rounds:\n' "$count" "$rounds"
printf '  %-24s %6s/s   processor %s us a request\n' "our engine" "$ours_rate" "$(column 2)" \
  "net-snmp's library" "$theirs_rate" "$(column 4)"
printf '  %-24s %s\n' "ratio (ours / theirs)" \
  "$(awk -v a="$ours_rate" -v b="$theirs_rate" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
