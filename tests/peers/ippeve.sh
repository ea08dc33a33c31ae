#!/usr/bin/env bash
# Starts and stops an IPP Everywhere printer (ippeveprinter) on loopback, for the HTTP and IPP
# tests. It keeps every document it receives.
#   ippeve.sh start DIR [--basic USER PASSWORD]
#                         -> prints "PORT"; received documents: DIR/spool/<job-id>-<job-name>.<ext>
#   ippeve.sh stop DIR
# ippeveprinter needs a D-Bus bus; a private one is started for it (nothing is advertised).
# With --basic it asks for HTTP Basic credentials for jobs and checks them through a PAM service
# of its own (a file in /etc/pam.d while it runs, so this needs root).
set -euo pipefail
cmd=${1:?start|stop}
dir=${2:?folder}

. "$(dirname "$0")/common.sh"

if [ "$cmd" = stop ]; then
  stop_group "$dir/ippeve.pid"
  stop_group "$dir/dbus.pid"
  if [ -f "$dir/pamfile" ]; then rm -f "$(cat "$dir/pamfile")"; fi
  exit 0
fi

auth=()
if [ "${3:-}" = --basic ]; then
  user=${4:?user} password=${5:?password}
  # PAM looks service names up in lower case.
  service="portwise-$(basename "$dir" | tr 'A-Z' 'a-z' | tr -c 'a-z0-9_\n-' _)"
  # pam_exec hands the typed password on standard input.
  printf '#!/bin/sh\nread -r typed\n[ "$PAM_USER" = %q ] && [ "$typed" = %q ]\n' \
    "$user" "$password" > "$dir/pamcheck.sh"
  chmod 700 "$dir/pamcheck.sh"
  printf 'auth required pam_exec.so expose_authtok quiet %s\naccount required pam_permit.so\n' \
    "$dir/pamcheck.sh" > "/etc/pam.d/$service"
  echo "/etc/pam.d/$service" > "$dir/pamfile"
  auth=(-A --pam-service "$service")
fi

mkdir -p "$dir/dbus" "$dir/spool"
setsid dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/dbus/bus" \
  > "$dir/dbus.log" 2>&1 < /dev/null &
echo $! > "$dir/dbus.pid"
for _ in $(seq 1 50); do [ -S "$dir/dbus/bus" ] && break; sleep 0.1; done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/dbus/bus"

formats=application/octet-stream,application/vnd.cups-raw,application/postscript,text/plain
# Tests run in parallel: one start at a time picks a port and sees its printer answer.
exec 9>"${TMPDIR:-/tmp}/portwise-ippeve.lock"
flock 9
for port in $(seq 18631 18730); do
  listening "$port" && continue
  setsid ippeveprinter -r off -n localhost -p "$port" ${auth[@]+"${auth[@]}"} -d "$dir/spool" -k \
    -f "$formats" -M Loopback -m "Test Printer" "TestPrinter" > "$dir/ippeve.log" 2>&1 \
    < /dev/null 9>&- &
  pid=$!
  echo "$pid" > "$dir/ippeve.pid"
  for _ in $(seq 1 100); do
    if ipptool -q -T 2 "ipp://127.0.0.1:$port/ipp/print" get-printer-attributes.test 2>/dev/null &&
       kill -0 "$pid" 2>/dev/null; then
      echo "$port"
      exit 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  stop_group "$dir/ippeve.pid"
done
echo "ippeve.sh: ippeveprinter did not start (see $dir/ippeve.log)" >&2
stop_group "$dir/dbus.pid"
exit 1
