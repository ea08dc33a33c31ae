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
  http_response)
    sources=(httpcli/response_head.cpp httpcli/chunked.cpp httpcli/auth.cpp platform/md5/md5.cpp) ;;
  ipp_response) sources=(ippwire/ipp_codec.cpp ippwire/ipp_table.cpp) ;;
  ipp_url) sources=(plugins/ipp/ipp_url.cpp) ;;
  snmp_message) sources=(snmp/snmpmgr/ber.cpp snmp/snmpmgr/snmp_message.cpp) ;;
  *) echo "run.sh: unknown target $target" >&2; exit 2 ;;
esac

mkdir -p "$out/$target.corpus"
binary="$out/$target"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$root" -I "$root/platform" "$root/fuzz/${target}_fuzz.cpp" "${sources[@]/#/$root/}" -o "$binary"
# Seeds: a few well-formed messages, so that the fuzzer starts deep inside the decoders.
case "$target" in
  http_response)
    printf '\x05\xffHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n' \
      > "$out/$target.corpus/seed-chunked"
    printf '\x03\x10HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 U\r\nWWW-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n' \
      > "$out/$target.corpus/seed-interim"
    printf '\x40\x10HTTP/1.1 401 U\r\nWWW-Authenticate: Digest realm="a, b", nonce="n\\"1", opaque=o, qop="auth-int,auth", algorithm=MD5, stale=TRUE\r\nContent-Length: 0\r\n\r\n' \
      > "$out/$target.corpus/seed-digest" ;;
  ipp_response)
    # Get-Printer-Attributes: operation group, printer group with a 1setOf and a name in a language.
    printf '\x00\x0b\x01\x01\x00\x00\x00\x00\x00\x07\x01\x47\x00\x12attributes-charset\x00\x05utf-8\x04\x23\x00\x0dprinter-state\x00\x04\x00\x00\x00\x03\x44\x00\x15printer-state-reasons\x00\x04none\x44\x00\x00\x00\x03jam\x36\x00\x0cprinter-name\x00\x08\x00\x02en\x00\x02pr\x03' \
      > "$out/$target.corpus/seed-printer"
    # Get-Jobs with two job groups.
    printf '\x00\x0a\x01\x01\x00\x00\x00\x00\x00\x09\x01\x02\x21\x00\x06job-id\x00\x04\x00\x00\x00\x01\x02\x45\x00\x07job-uri\x00\x03a:b\x03' \
      > "$out/$target.corpus/seed-jobs" ;;
  ipp_url)
    printf 'http://192.0.2.7/ a b //queue/' > "$out/$target.corpus/seed-path"
    printf 'ipp://printer.example:631/ipp/print' > "$out/$target.corpus/seed-port" ;;
  snmp_message)
    # A GetResponse with an OCTET STRING, a Gauge and an OID value.
    printf '\x30\x3d\x02\x01\x00\x04\x06public\xa2\x30\x02\x04\x00\x80\x00\x01\x02\x01\x00\x02\x01\x00\x30\x22\x30\x0f\x06\x08\x2b\x06\x01\x02\x01\x01\x05\x00\x04\x03abc\x30\x0f\x06\x08\x2b\x06\x01\x02\x01\x01\x03\x00\x42\x03\x00\xff\xff' \
      > "$out/$target.corpus/seed-response"
    # A version 1 trap with one varbind.
    printf '\x30\x3f\x02\x01\x00\x04\x06public\xa4\x32\x06\x08\x2b\x06\x01\x04\x01\x81\xfd\x59\x40\x04\xc0\x00\x02\x07\x02\x01\x06\x02\x01\x11\x43\x02\x04\xd2\x30\x16\x30\x14\x06\x0b\x2b\x06\x01\x04\x01\x81\xfd\x59\x01\x01\x00\x04\x05hello' \
      > "$out/$target.corpus/seed-trap" ;;
esac
"$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
  "$out/$target.corpus" 2>&1 | tail -n 12
