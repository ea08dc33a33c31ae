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

# Starts a command in a process group of its own (pid in DIR/NAME.pid, output in DIR/NAME.out)
# and waits until it accepts connections on PORT; then prints the port. Fails, with the command
# stopped, when it ends or does not listen within five seconds.
start_on_port() { # dir name port command...
  local dir=$1 name=$2 port=$3
  shift 3
  setsid "$@" > "$dir/$name.out" 2>&1 < /dev/null 9>&- &
  echo $! > "$dir/$name.pid"
  for _ in $(seq 1 100); do
    if listening "$port"; then
      echo "$port"
      return 0
    fi
    kill -0 "$(cat "$dir/$name.pid")" 2>/dev/null || break
    sleep 0.05
  done
  stop_group "$dir/$name.pid"
  return 1
}
