#!/usr/bin/env bash
# Installs what building and testing the suite needs (Debian packages). Safe to run again: it
# installs only what is missing. Needs root (or sudo) when something is missing.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libsqlite3-dev libc-bin lprng socat util-linux
  clang libclang-rt-14-dev dbus-daemon cups-ipp-utils tshark lighttpd tinyproxy-bin libsodium-dev
  pkg-config snmp snmpd snmpsim python3-pysnmp4-mibs libsnmp-dev qt6-base-dev xvfb xauth
  lintian man-db logrotate file iproute2 systemd adduser init-system-helpers python3-aiosmtpd
  dovecot-pop3d)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
# Packages must not start services on install; the machine gets its own policy back afterwards,
# whatever happens (a policy left in place would silently block every later service start).
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${as_root[@]}" chmod +x /usr/sbin/policy-rc.d
  trap '"${as_root[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
