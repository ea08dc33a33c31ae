#!/usr/bin/env bash
# Starts and stops lighttpd on loopback as a front that asks for HTTP Digest credentials (MD5,
# qop "auth", realm "IPP") and passes every request under /ipp/ on to a printer.
#   digest.sh start DIR PRINTER_PORT USER PASSWORD   -> prints "PORT"
#   digest.sh stop DIR
set -euo pipefail
cmd=${1:?start|stop}
dir=${2:?folder}

. "$(dirname "$0")/common.sh"

if [ "$cmd" = stop ]; then
  stop_group "$dir/lighttpd.pid"
  exit 0
fi
printer_port=${3:?printer port} user=${4:?user} password=${5:?password}

mkdir -p "$dir/www" "$dir/uploads"
digest=$(printf '%s:IPP:%s' "$user" "$password" | md5sum | cut -d' ' -f1)
printf '%s:IPP:%s\n' "$user" "$digest" > "$dir/htdigest"
exec 9>"${TMPDIR:-/tmp}/portwise-digest.lock"
flock 9
for port in $(seq 18080 18179); do
  listening "$port" && continue
  cat > "$dir/lighttpd.conf" <<CONF
server.document-root = "$dir/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$dir/error.log"
server.upload-dirs = ( "$dir/uploads" )
server.modules = ( "mod_auth", "mod_authn_file", "mod_proxy" )
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "$dir/htdigest"
auth.require = ( "/ipp/" => ( "method" => "digest", "realm" => "IPP", "require" => "valid-user",
                              "algorithm" => "MD5" ) )
\$HTTP["url"] =~ "^/ipp/" {
  proxy.server = ( "" => ( ( "host" => "127.0.0.1", "port" => $printer_port ) ) )
}
CONF
  start_on_port "$dir" lighttpd "$port" lighttpd -D -f "$dir/lighttpd.conf" && exit 0
done
echo "digest.sh: lighttpd did not start (see $dir/lighttpd.out and $dir/error.log)" >&2
exit 1
