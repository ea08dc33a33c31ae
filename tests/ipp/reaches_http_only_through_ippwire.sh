#!/usr/bin/env bash
# reaches_http_only_through_ippwire.sh PLUGIN HTTPCLI: the plug-in PLUGIN needs the HTTP client
# library HTTPCLI neither directly nor through another library, and calls none of its exports
# itself: it reaches the client only through ippwire's binding, the one binding in a process.
set -u
plugin=$1
httpcli=$2
"$(dirname "$0")/../httpcli/links_none_of.sh" "$plugin" "$(basename "$httpcli" .so | sed 's/^lib//')" ||
  exit 1
exports=$(nm -D --defined-only "$httpcli" | awk '{print $3}' | sort -u)
if [ -z "$exports" ]; then
  echo "no exports found in $httpcli: the check cannot be trusted" >&2
  exit 1
fi
wanted=$(nm -D --undefined-only "$plugin" | awk '{print $2}' | sort -u)
called=$(comm -12 <(echo "$exports") <(echo "$wanted"))
if [ -n "$called" ]; then
  echo "$plugin calls the HTTP client itself:" $called >&2
  exit 1
fi
