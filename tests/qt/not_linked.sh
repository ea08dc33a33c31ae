#!/usr/bin/env bash
# not_linked.sh RENDERER FILE...: none of FILE needs a Qt library, directly or through another;
# RENDERER must (so that the check itself is seen to find Qt where it is).
set -u
renderer=$1
shift
if ! ldd "$renderer" | grep -q 'libQt6'; then
  echo "the check finds no Qt in $renderer: it cannot be trusted" >&2
  exit 1
fi
status=0
for f in "$@"; do
  if ldd "$f" | grep 'libQt'; then
    echo "$f links Qt" >&2
    status=1
  fi
done
exit $status
