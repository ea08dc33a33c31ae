#!/usr/bin/env bash
# The package's life on a machine, for real: dpkg installs it into a throw-away copy of this
# system (an overlay of / in private mount, network and process namespaces, so nothing reaches
# the real system and every process ends with the test), the installed suite prints to a file
# port and over RAW to a socat listener, an upgrade goes through the systemd helpers (the local
# policy honoured, the spooler restarted, a unit the administrator disabled left alone), a removal
# keeps ports and printers for the reinstallation, and a purge removes the instance.
. "$(dirname "$0")/common.sh"
[ "$(id -u)" -eq 0 ] || needs "root (dpkg installs into a copy of the system)"
need_tools unshare chroot mount ip socat ss dpkg
if [ -z "${PORTWISE_PACKAGE_SANDBOX:-}" ]; then
  # The copy's mount point; its tmpfs, and everything in it, ends with the namespaces.
  PORTWISE_PACKAGE_SANDBOX=$(mktemp -d)
  export PORTWISE_PACKAGE_SANDBOX
  status=0
  unshare --mount --net --pid --fork --kill-child bash "$0" "$@" || status=$?
  rmdir "$PORTWISE_PACKAGE_SANDBOX"
  exit $status
fi

# The copy: writes go to a tmpfs; /proc, /dev, /run and /tmp are its own.
mount --make-rprivate /
scratch=$PORTWISE_PACKAGE_SANDBOX
mount -t tmpfs -o size=4g tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
root=$scratch/root
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
ip link set lo up

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LC_ALL=C.UTF-8 HOME=/root "$@"
}
portwise() { in_root /usr/bin/portwise "$@"; }
monitor_key='HKLM\SYSTEM\CurrentControlSet\Control\Print\Monitors\Tarel Portwise 2.0'
wants=$root/etc/systemd/system/multi-user.target.wants/portwise-spoold.service
mask=$root/etc/systemd/system/portwise-spoold.service

# A machine that never had the suite: no instance, no group, no policy, no earlier package.
if in_root dpkg-query -W portwise >/dev/null 2>&1; then in_root dpkg --purge portwise-qt portwise >/dev/null; fi
rm -rf "$root/var/lib/portwise" "$root/usr/sbin/policy-rc.d"
if in_root getent group lpadmin >/dev/null; then in_root delgroup --quiet lpadmin; fi
mkdir "$root/tmp/debs"
cp "$main_deb" $qt_deb "$root/tmp/debs/"
main=/tmp/debs/$(basename "$main_deb")
debs=("$main")
[ -z "$qt_deb" ] || debs+=("/tmp/debs/$(basename "$qt_deb")")

# A systemd stand-in for the maintainer scripts: /run/systemd/system says it runs, and systemctl
# records what it was asked; a unit counts as enabled while its link is there.
fake_systemd() {
  mkdir -p "$root/run/systemd/system"
  : >"$root/tmp/systemctl.calls"
  cat >"$root/usr/local/bin/systemctl" <<'STUB'
#!/bin/sh
echo "$*" >>/tmp/systemctl.calls
case "$*" in
  *is-enabled*) if [ -e /etc/systemd/system/multi-user.target.wants/portwise-spoold.service ]; then echo enabled; else echo disabled; exit 1; fi ;;
  *is-active*) exit 3 ;;
esac
exit 0
STUB
  chmod +x "$root/usr/local/bin/systemctl"
}
no_systemd() { rm -rf "$root/run/systemd" "$root/usr/local/bin/systemctl"; }
calls() { cat "$root/tmp/systemctl.calls"; }
has_call() { grep -qx -- "$1" "$root/tmp/systemctl.calls"; }

# A RAW printer: socat on loopback keeps what one connection sends.
raw_listener() {
  rm -f "$scratch/raw.out"
  socat -u TCP-LISTEN:9100,bind=127.0.0.1,reuseaddr "CREATE:$scratch/raw.out" &
  raw_pid=$!
  for _ in $(seq 50); do
    ss -ltn | matches '127.0.0.1:9100 ' && return 0
    sleep 0.1 # the listener is starting; 5 s at most
  done
  fail "socat does not listen"
}
print_raw() {
  raw_listener
  if ! portwise print raw /tmp/doc.txt --wait >/dev/null; then
    fail "$1: printing over RAW failed"
    kill "$raw_pid" 2>/dev/null || true
  fi
  wait "$raw_pid" || true
  check "$1: the RAW printer got the document" cmp -s "$root/tmp/doc.txt" "$scratch/raw.out"
}

echo "== first installation"
out=$(in_root dpkg -i "${debs[@]}" 2>&1) || fail "dpkg -i: $out"
gid=$(in_root getent group lpadmin | cut -d: -f3)
check "the group lpadmin was made, a system group (gid '$gid')" [ "${gid:-1000}" -lt 1000 ]
check "the instance folder is there" [ -d "$root/var/lib/portwise" ]
check "the monitor is registered from /usr/lib/portwise" \
  [ "$(portwise reg get "$monitor_key" Driver)" = /usr/lib/portwise/libportmux.so ]
check "the unit is enabled" [ -L "$wants" ]
verify=$(in_root systemd-analyze verify /usr/lib/systemd/system/portwise-spoold.service 2>&1) ||
  fail "systemd-analyze verify: $verify"
check "the unit verifies without a word: $verify" [ -z "$verify" ]

echo "== printing through the installed suite"
# With no more privilege than the unit leaves it: the capabilities it names, no new privileges.
unit_capabilities=$(sed -n 's/^CapabilityBoundingSet=//p' "$root/usr/lib/systemd/system/portwise-spoold.service" |
  tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')
check "the spooler starts with only the capabilities $unit_capabilities" \
  in_root setpriv --bounding-set "-all,$unit_capabilities" --inh-caps -all --no-new-privs \
  /usr/bin/portwise spooler start
spooler_pid=$(portwise spooler status | sed -n 's/.*pid \([0-9]*\).*/\1/p')
# CAP_CHOWN (0) and CAP_NET_BIND_SERVICE (10), as the unit names them.
check "the spooler runs with only them" grep -q '^CapBnd:[[:space:]]*0000000000000401$' "$root/proc/$spooler_pid/status"
printf 'printed through the package\n' >"$root/tmp/doc.txt"
check "a RAW port is made" portwise port add raw 127.0.0.1 --port 9100
check "a printer on it" portwise printer add raw 127.0.0.1_RAW
check "a printer on a file port" portwise printer add file /tmp/file.prn
check "printing to the file port" portwise print file /tmp/doc.txt --wait
check "the file port got the document" cmp -s "$root/tmp/doc.txt" "$root/tmp/file.prn"
print_raw "first installation"
check "the installed Qt renderer draws a dialog" \
  in_root env QT_QPA_PLATFORM=offscreen /usr/bin/portwise dialog preview CLib 102 --png /tmp/dialog.png
check "the dialog is a PNG" sh -c "head -c 8 '$root/tmp/dialog.png' | od -An -c | grep -q 'P   N   G'"

echo "== the log is rotated"
printf 'an earlier line\n' >>"$root/var/lib/portwise/state/spooler.log"
check "logrotate takes the rule" in_root logrotate --force --state /tmp/logrotate.state /etc/logrotate.d/portwise
check "the old log was moved aside" grep -q 'an earlier line' "$root/var/lib/portwise/state/spooler.log.1"
log_mode=$(in_root stat -c '%U:%G %a' /var/lib/portwise/state/spooler.log 2>&1 || true)
check "the new log is root:lpadmin 0640 ($log_mode)" [ "$log_mode" = "root:lpadmin 640" ]

echo "== upgrades through the systemd helpers"
check "the administrator disables the unit" in_root systemctl disable portwise-spoold.service
fake_systemd
out=$(in_root dpkg -i "$main" 2>&1) || fail "upgrade: $out"
check "an upgrade does not enable a unit the administrator disabled" [ ! -e "$wants" ]
check "nor start it: $(calls)" sh -c "! grep -Eq '^--quiet --system (re)?start' '$root/tmp/systemctl.calls'"
no_systemd
check "the administrator enables it again" in_root systemctl enable portwise-spoold.service
fake_systemd
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
out=$(in_root dpkg -i "$main" 2>&1) || fail "upgrade under a policy: $out"
check "the configuration is reloaded: $(calls)" has_call '--system daemon-reload'
check "the policy keeps the spooler from restarting: $(calls)" sh -c "! grep -q restart '$root/tmp/systemctl.calls'"
rm "$root/usr/sbin/policy-rc.d"
: >"$root/tmp/systemctl.calls"
out=$(in_root dpkg -i "$main" 2>&1) || fail "upgrade: $out"
check "an upgrade restarts the spooler: $(calls)" has_call '--quiet --system restart portwise-spoold.service'

echo "== removal keeps the settings"
cp -a "$root/usr/lib/portwise" "$root/tmp/kept" # to stop the spooler once its programs are gone
: >"$root/tmp/systemctl.calls"
out=$(in_root dpkg -r portwise-qt portwise 2>&1) || fail "dpkg -r: $out"
check "removing stops the spooler: $(calls)" has_call 'stop portwise-spoold.service'
case "$out" in
  *"ports and printers are kept; purge removes them"*) ;;
  *) fail "removing does not say that printers use the ports and are kept: $out" ;;
esac
no_systemd
check "the spooler stops" in_root /tmp/kept/portwise spooler stop
check "the package left its configuration" [ "$(in_root dpkg-query -W -f '${db:Status-Abbrev}' portwise)" = "rc " ]
check "the instance is kept" [ -s "$root/var/lib/portwise/state/registry.db" ]
check "the unit is masked while the package is gone" [ "$(readlink "$mask")" = /dev/null ]

echo "== reinstallation brings the ports and printers back"
out=$(in_root dpkg -i "${debs[@]}" 2>&1) || fail "dpkg -i again: $out"
check "the unit is unmasked" [ ! -e "$mask" ]
check "the unit is enabled as before" [ -L "$wants" ]
check "the spooler starts again" portwise spooler start
check "the RAW port is back" sh -c "chroot '$root' /usr/bin/portwise port list | grep -q '^127.0.0.1_RAW'"
printers=$(portwise printer list)
for printer in raw file; do
  printf '%s\n' "$printers" | matches "^$printer\b" || fail "the printer $printer is gone: $printers"
done
print_raw "reinstallation"
check "the spooler stops before the purge" portwise spooler stop

echo "== purge removes the instance"
check "the administrator disables the unit" in_root systemctl disable portwise-spoold.service
out=$(in_root dpkg --purge portwise-qt portwise 2>&1) || fail "dpkg --purge: $out"
check "the instance is gone" [ ! -e "$root/var/lib/portwise" ]
check "the package is gone" sh -c "! chroot '$root' dpkg-query -W -f '\${db:Status-Abbrev}' portwise 2>/dev/null | grep -q '^[a-z]'"
check "its logrotate rule is gone" [ ! -e "$root/etc/logrotate.d/portwise" ]
check "the helper forgot the unit" \
  sh -c "! ls '$root'/var/lib/systemd/deb-systemd-helper-*/ 2>/dev/null | grep -q portwise-spoold"
check "no mask is left" [ ! -e "$mask" ]
out=$(in_root dpkg -i "$main" 2>&1) || fail "dpkg -i after the purge: $out"
check "after a purge the unit is enabled as on a first installation" [ -L "$wants" ]
finish
