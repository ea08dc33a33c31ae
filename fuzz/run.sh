#!/usr/bin/env bash
# Builds a fuzz target with libFuzzer (clang) and runs it for a while.
#   fuzz/run.sh TARGET OUTDIR SECONDS
# TARGET is the name of fuzz/TARGET_fuzz.cpp; its codec sources are listed below.
set -euo pipefail
target=${1:?target}
out=${2:?output folder}
seconds=${3:-20}
root=$(cd "$(dirname "$0")/.." && pwd)

case "$target" in
  http_response) sources=(httpcli/response_head.cpp httpcli/chunked.cpp) ;;
  *) echo "run.sh: unknown target $target" >&2; exit 2 ;;
esac

mkdir -p "$out/$target.corpus"
binary="$out/$target"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$root" -I "$root/platform" "$root/fuzz/${target}_fuzz.cpp" "${sources[@]/#/$root/}" -o "$binary"
# Seeds: a few well-formed responses, so that the fuzzer starts inside the body decoder.
printf '\x05\xffHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n' \
  > "$out/$target.corpus/seed-chunked"
printf '\x03\x10HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 U\r\nWWW-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n' \
  > "$out/$target.corpus/seed-interim"
"$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
  "$out/$target.corpus" 2>&1 | tail -n 12
