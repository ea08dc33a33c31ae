# Helpers shared by the peer scripts (sourced).

# Stops the process group whose leader's pid is in the file, and waits until it is gone.
stop_group() { # pid-file
  [ -f "$1" ] || return 0
  local group
  group=$(cat "$1")
  kill -TERM -- "-$group" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 -- "-$group" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$group" 2>/dev/null || true
}

# Whether something accepts TCP connections on the loopback port.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
