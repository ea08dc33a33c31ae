#!/usr/bin/env bash
# Starts and stops tinyproxy on loopback as a forward proxy that asks for Basic credentials.
#   proxy.sh start DIR USER PASSWORD   -> prints "PORT"
#   proxy.sh stop DIR
set -euo pipefail
cmd=${1:?start|stop}
dir=${2:?folder}

. "$(dirname "$0")/common.sh"

if [ "$cmd" = stop ]; then
  stop_group "$dir/tinyproxy.pid"
  exit 0
fi
user=${3:?user} password=${4:?password}

# tinyproxy gives up root for "nobody", who must reach its folder and write its log.
touch "$dir/tinyproxy.log"
chown nobody "$dir/tinyproxy.log"
chmod 711 "$dir"
exec 9>"${TMPDIR:-/tmp}/portwise-proxy.lock"
flock 9
for port in $(seq 18888 18987); do
  listening "$port" && continue
  cat > "$dir/tinyproxy.conf" <<CONF
User nobody
Group nogroup
Port $port
Listen 127.0.0.1
Timeout 60
LogFile "$dir/tinyproxy.log"
LogLevel Info
MaxClients 20
Allow 127.0.0.1
BasicAuth $user $password
DisableViaHeader Yes
CONF
  start_on_port "$dir" tinyproxy "$port" tinyproxy -d -c "$dir/tinyproxy.conf" && exit 0
done
echo "proxy.sh: tinyproxy did not start (see $dir/tinyproxy.out)" >&2
exit 1
