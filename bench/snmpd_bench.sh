# Sourced by the SNMP benchmarks: a work folder removed at exit, a UDP port nothing listens on,
# and snmpd started on given addresses with the configuration the benchmark wrote to
# "$dir/snmpd.conf" (no MIB files, none of the modules the benchmarks do not ask, its state in the
# work folder rather than the machine's).

# Makes the work folder `dir` (NAME in its name); at exit snmpd is stopped and the folder removed.
bench_snmpd_folder() {
  dir=$(mktemp -d "${TMPDIR:-/tmp}/portwise-$1.XXXXXX")
  snmpd_pid=""
  trap bench_snmpd_cleanup EXIT
}
bench_snmpd_cleanup() {
  [ -n "$snmpd_pid" ] && kill "$snmpd_pid" 2>/dev/null && wait "$snmpd_pid" 2>/dev/null
  rm -rf "$dir"
}

# Prints a UDP port nothing listens on.
bench_free_udp_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    grep -qi ":$(printf '%04X' "$p") " /proc/net/udp /proc/net/udp6 2>/dev/null || { echo "$p"; return; }
  done
}

# Starts snmpd in the background on ADDRESSES (its transport list); its pid in snmpd_pid.
bench_start_snmpd() {
  MIBS="" SNMP_PERSISTENT_DIR="$dir/snmpd-state" /usr/sbin/snmpd -f -Lf "$dir/log" -C \
    -c "$dir/snmpd.conf" -p "$dir/pid" -I -smux,hr_device,hr_print,hr_disk,hr_filesys "$1" &
  snmpd_pid=$!
}
