#!/usr/bin/env bash
# Sets up, builds, and runs the main job: starts the spooler of the instance with the suite's port
# monitor, starts a local LPD server (LPRng, on loopback, with a throw-away configuration), adds an
# LPR port and a printer on it, and prints a file through it (README.md unless PRINT_FILE names
# another), following the job until it was sent. Without root (which the LPD server needs) it
# prints to a file port instead. Then it prints the same file over RAW to a socat listener, and
# over IPP to a local ippeveprinter, following that job at the printer until it completed. With
# arguments it runs "portwise ARGS" instead. The instance lives in PORTWISE_HOME (default: .run/home
# in this checkout).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null

export PORTWISE_HOME="${PORTWISE_HOME:-$PWD/.run/home}"
mkdir -p "$PORTWISE_HOME/system"
portwise=build/default/bin/portwise
if [ $# -gt 0 ]; then
  exec "$portwise" "$@"
fi

file="${PRINT_FILE:-README.md}"
# As a package installs it: the monitor registered from the folder of the programs.
"$portwise" install >/dev/null

"$portwise" spooler start
cleanup=('"$portwise" spooler stop >/dev/null')
trap 'for c in "${cleanup[@]}"; do eval "$c"; done' EXIT

if [ "$(id -u)" -eq 0 ] && [ -x /usr/sbin/lpd ]; then
  lpd_dir=$(mktemp -d /tmp/portwise-lpd.XXXXXX)
  read -r lpd_port _ < <(bash tests/peers/lprng.sh start "$lpd_dir")
  cleanup=("bash tests/peers/lprng.sh stop '$lpd_dir'; rm -rf '$lpd_dir'" "${cleanup[@]}")
  # LPRng takes a streamed data file with a count of 0, ended by the close.
  printf '[LprSystem]\nLpdPort=%s\nNoByteCountMax=0\n' "$lpd_port" > "$PORTWISE_HOME/system/LPRPORTM.INI"
  "$portwise" port list | grep -q "^127.0.0.1@lp	" || "$portwise" port add lpr 127.0.0.1@lp
  "$portwise" printer list | grep -q '^lpr-printer	' || "$portwise" printer add lpr-printer 127.0.0.1@lp
  "$portwise" print lpr-printer "$file" --wait
  for _ in $(seq 1 50); do cmp -s "$file" "$lpd_dir/out/lp.out" && break; sleep 0.1; done
  cmp -s "$file" "$lpd_dir/out/lp.out" && echo "printed $file over LPR to the local LPD server"
else
  out="$PWD/.run/printed.prn"
  "$portwise" printer list | grep -q '^file-printer	' || "$portwise" printer add file-printer "$out"
  "$portwise" print file-printer "$file" --wait
  cmp -s "$file" "$out" && echo "printed $file into $out"
fi

# RAW: socat on a free loopback port stands for the printer and keeps what one connection sends.
if command -v socat >/dev/null; then
  raw_port=9100
  while (exec 3<>"/dev/tcp/127.0.0.1/$raw_port") 2>/dev/null; do raw_port=$((raw_port + 1)); done
  raw_out="$PWD/.run/printed-raw.prn"
  rm -f "$raw_out"
  socat -u "TCP-LISTEN:$raw_port,bind=127.0.0.1,reuseaddr" "CREATE:$raw_out" &
  socat_pid=$!
  cleanup=("kill $socat_pid 2>/dev/null || true" "${cleanup[@]}")
  # The port number may differ from the last run: make the port afresh.
  "$portwise" printer list | grep -q '^raw-printer	' && "$portwise" printer delete raw-printer >/dev/null
  "$portwise" port list | grep -q '^127.0.0.1_RAW	' && "$portwise" port delete 127.0.0.1_RAW >/dev/null
  "$portwise" port add raw 127.0.0.1 --port "$raw_port" >/dev/null
  "$portwise" printer add raw-printer 127.0.0.1_RAW
  "$portwise" print raw-printer "$file" --wait
  wait "$socat_pid" || true
  cmp -s "$file" "$raw_out" && echo "printed $file over RAW to a socat listener on port $raw_port"
fi

# IPP: an IPP Everywhere printer (ippeveprinter) on loopback takes the file; the job watcher
# follows it at the printer until the printer says it completed.
if [ "$(id -u)" -eq 0 ] && [ -x /usr/sbin/ippeveprinter ]; then
  ipp_dir=$(mktemp -d /tmp/portwise-ippeve.XXXXXX)
  read -r ipp_port _ < <(bash tests/peers/ippeve.sh start "$ipp_dir")
  cleanup=("bash tests/peers/ippeve.sh stop '$ipp_dir'; rm -rf '$ipp_dir'" "${cleanup[@]}")
  ipp_url="ipp://127.0.0.1:$ipp_port/ipp/print"
  "$portwise" printer list | grep -q '^ipp-printer	' && "$portwise" printer delete ipp-printer >/dev/null
  "$portwise" port list | grep -q '^ipp://' &&
    "$portwise" port list | grep '^ipp://' | cut -f1 | while read -r old; do
      "$portwise" port delete "$old" >/dev/null || true
    done
  "$portwise" port add ipp "$ipp_url" --streaming --jobs-interval 1 >/dev/null
  "$portwise" printer add ipp-printer "$ipp_url"
  # IPP printers take page descriptions, not plain text: the file goes as a PostScript program
  # that prints its lines.
  ps_file="$PWD/.run/$(basename "$file").ps"
  awk 'BEGIN { print "%!PS-Adobe-3.0"; print "/Courier findfont 9 scalefont setfont"; y = 760 }
       { gsub(/\\/, "\\\\"); gsub(/\(/, "\\("); gsub(/\)/, "\\)")
         if (y < 40) { print "showpage"; y = 760 }
         printf "36 %d moveto (%s) show\n", y, $0; y -= 11 }
       END { print "showpage" }' "$file" > "$ps_file"
  "$portwise" print ipp-printer "$ps_file" --wait
  for _ in $(seq 1 60); do
    state=$("$portwise" jobs --done ipp-printer | tail -n 1)
    case "$state" in *"at the printer: completed"*) break ;; esac
    sleep 1
  done
  echo "printed $file over IPP (as PostScript) to ippeveprinter on port $ipp_port; the printer says: ${state##*at the printer: }"
fi
