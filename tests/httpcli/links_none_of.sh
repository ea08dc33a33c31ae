#!/usr/bin/env bash
# links_none_of.sh LIBRARY NAME...: LIBRARY needs none of the libraries NAME (libNAME.so),
# directly or through another; and it does need the C library, so that the check is seen to read
# its needs at all.
set -u
library=$1
shift
needs=$(ldd "$library") || { echo "ldd cannot read $library" >&2; exit 1; }
if ! grep -q 'libc\.so' <<<"$needs"; then
  echo "the check finds no C library in $library: it cannot be trusted" >&2
  exit 1
fi
status=0
for name in "$@"; do
  if grep -q "lib$name\.so" <<<"$needs"; then
    echo "$library needs lib$name.so" >&2
    status=1
  fi
done
exit $status
