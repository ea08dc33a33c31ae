#!/usr/bin/env bash
# The spooler's unit as the package ships it: sandboxed to an exposure of at most 3.0, started as
# Type=notify, root with only the capabilities the spooler uses, and still on the host's network
# with Unix sockets allowed (the clients reach the spooler over an abstract-namespace socket,
# which a private network would hide).
. "$(dirname "$0")/common.sh"
need_tools systemd-analyze dpkg-deb

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$main_deb" "$tree"
unit=$tree/usr/lib/systemd/system/portwise-spoold.service
check "the package ships the unit" [ -f "$unit" ]

security=$(systemd-analyze security --offline=true --threshold=30 "$unit" 2>&1) ||
  fail "systemd-analyze security rejects the unit: $(printf '%s\n' "$security" | tail -1)"
level=$(printf '%s\n' "$security" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
check "the exposure is reported ('$level')" [ -n "$level" ]
check "the exposure $level is at most 3.0" awk -v level="$level" 'BEGIN { exit !(level <= 3.0) }'

# The unit's settings as systemd reads them (the last assignment of each key wins).
setting() { sed -n "s/^$1=//p" "$unit" | tail -1; }
check "the spooler says when it is ready (Type=notify)" [ "$(setting Type)" = notify ]
case "$(setting PrivateNetwork)" in "" | no | false | 0) ;; *) fail "PrivateNetwork hides the spooler's socket" ;; esac
for family in AF_UNIX AF_INET AF_INET6; do
  case " $(setting RestrictAddressFamilies) " in *" $family "*) ;; *) fail "RestrictAddressFamilies lacks $family" ;; esac
done
check "the spooler runs as root (User= unset)" [ -z "$(setting User)" ]
for capability in $(setting CapabilityBoundingSet); do
  case "$capability" in
    CAP_NET_BIND_SERVICE | CAP_CHOWN) ;;
    *) fail "the unit keeps $capability, which the spooler does not use" ;;
  esac
done
case " $(setting CapabilityBoundingSet) " in *" CAP_NET_BIND_SERVICE "*) ;; *) fail "LPR cannot bind its reserved source ports" ;; esac
check "the unit runs the installed spooler" [ "$(setting ExecStart)" = /usr/lib/portwise/spoold ]
check "the unit's instance is the system's" [ "$(setting Environment)" = PORTWISE_HOME=/var/lib/portwise ]
finish
