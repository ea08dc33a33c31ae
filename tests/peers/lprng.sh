#!/usr/bin/env bash
# Starts and stops LPRng's lpd on loopback with a throw-away configuration, for the LPR tests.
#   lprng.sh start DIR   -> prints "PORT PID"; received jobs: DIR/out/lp.out, DIR/spool/lp/dfA*
#   lprng.sh stop DIR
# Debian's LPRng reads only /etc/lprng, so lpd runs in a private mount namespace where
# /etc/lprng is DIR/etc (the host's /etc stays untouched). Needs root.
set -euo pipefail
cmd=${1:?start|stop}
dir=${2:?folder}

. "$(dirname "$0")/common.sh"

answers() { # the queue status of lp comes back
  local reply
  reply=$(timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1; printf '\\004lp\\n' >&3; cat <&3" 2>/dev/null || true)
  [[ "$reply" == *Printer:* ]]
}

if [ "$cmd" = stop ]; then
  stop_group "$dir/lpd.pid"
  exit 0
fi

mkdir -p "$dir/etc" "$dir/spool/lp" "$dir/out"
# Tests run in parallel: one start at a time picks a port and sees its daemon answer.
exec 9>"${TMPDIR:-/tmp}/portwise-lprng.lock"
flock 9
for port in $(seq 5515 5614); do
  listening "$port" && continue
  cat > "$dir/etc/lpd.conf" <<EOC
lpd_port=127.0.0.1%$port
lpd_listen_port=127.0.0.1%$port
lockfile=$dir/lpd.lock
printcap_path=$dir/printcap
lpd_printcap_path=$dir/printcap
perms_path=$dir/etc/lpd.perms
unix_socket_path=off
user=daemon
group=daemon
save_when_done
done_jobs=0
EOC
  printf 'DEFAULT ACCEPT\n' > "$dir/etc/lpd.perms"
  printf 'lp:sd=%s/spool/lp:lp=%s/out/lp.out:sh:mx=0\n' "$dir" "$dir" > "$dir/printcap"
  : > "$dir/out/lp.out"
  : > "$dir/lpd.log"
  chmod 755 "$dir"
  chown -R daemon:daemon "$dir/spool" "$dir/out" "$dir/lpd.log"
  setsid unshare -m sh -c "mount --bind '$dir/etc' /etc/lprng && exec lpd -F -L '$dir/lpd.log'" \
    > "$dir/lpd.out" 2>&1 < /dev/null 9>&- &
  pid=$!
  echo "$pid" > "$dir/lpd.pid"
  for _ in $(seq 1 50); do
    # The answer must come from this daemon: one that could not bind its port exits.
    if answers "$port" && sleep 0.2 && kill -0 "$pid" 2>/dev/null; then echo "$port $pid"; exit 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM -- "-$pid" 2>/dev/null || true
done
echo "lprng.sh: lpd did not start (see $dir/lpd.out)" >&2
exit 1
