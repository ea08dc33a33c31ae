#!/usr/bin/env bash
# What the packages hold, as an administrator and Debian's tools expect it: lintian finds nothing
# to say (an override only with its reason beside it), the binaries are stripped and their
# symbols sit in the -dbgsym packages under their build ids, the documents are there and
# compressed, and the Qt renderer comes in its own package.
. "$(dirname "$0")/common.sh"
need_tools lintian dpkg-deb readelf man

report=$(lintian --pedantic --tag-display-limit 0 "$packages_dir"/*.deb "$packages_dir"/*.ddeb 2>&1 |
  grep -v 'running with root privileges' || true)
check "lintian --pedantic has nothing to say, but said: $report" [ -z "$report" ]
for overrides in "$(dirname "$0")"/../../packaging/lintian/*; do
  # Every override has its reason in a comment just above it.
  awk -v file="$overrides" '/^#/ { reason = 1; next } /^[^ ]/ { if (!reason) { print file ": no reason for " $0; bad = 1 } } /^$/ { reason = 0 } END { exit bad }' "$overrides" ||
    fail "an override in $overrides has no reason"
done

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
for deb in "$packages_dir"/*.deb "$packages_dir"/*.ddeb; do dpkg-deb -x "$deb" "$tree"; done

# Every shipped ELF file is stripped, and its symbols are in a -dbgsym package under its build id.
elves=0
for file in "$tree"/usr/lib/portwise/*; do
  readelf -h "$file" >/dev/null 2>&1 || continue
  elves=$((elves + 1))
  name=${file#"$tree"/}
  readelf -S "$file" 2>/dev/null | matches '\.debug_info' && fail "$name is not stripped"
  readelf -S "$file" 2>/dev/null | matches '\.symtab' && fail "$name keeps its symbol table"
  id=$(readelf -n "$file" 2>/dev/null | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  debug="$tree/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  if [ -z "$id" ] || [ ! -f "$debug" ]; then
    fail "$name: no debug file for build id '$id'"
  elif ! readelf -S "$debug" 2>/dev/null | matches '\.debug_info'; then
    fail "$name: its debug file has no debugging information"
  fi
done
check "the package ships the suite's binaries (found $elves)" [ "$elves" -ge 30 ]

# The documents: DEP-5 copyright, Debian changelog and manual pages, compressed to the maximum.
check "copyright is machine-readable" \
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$tree/usr/share/doc/portwise/copyright"
check "changelog.Debian.gz names this version" \
  sh -c "zcat '$tree/usr/share/doc/portwise/changelog.Debian.gz' | head -1 | grep -q '^portwise ($(dpkg-deb -f "$main_deb" Version)) '"
for page in man1/portwise.1.gz man8/spoold.8.gz; do
  check "$page is there" [ -f "$tree/usr/share/man/$page" ]
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$tree/usr/share/man/$page" 2>&1 >/dev/null)
  check "$page formats without warnings: $warnings" [ -z "$warnings" ]
done
portwise_page=$(MANWIDTH=200 man -l "$tree/usr/share/man/man1/portwise.1.gz" 2>/dev/null)
# Every command of the program's own usage text has its entry in the page: the leading words of
# each usage line ("port add ipp", "snmp community", "print").
usage=$("$tree/usr/lib/portwise/portwise" 2>&1 || true)
page_text=$(printf '%s\n' "$portwise_page" | tr -s ' ')
while read -r command; do
  printf '%s\n' "$page_text" | matches "^ $command\b" || fail "portwise(1) lacks the command '$command'"
done < <(printf '%s\n' "$usage" | grep '^  [a-z]' |
  sed 's/^  //; s/  .*//' |
  awk '{ words = ""; for (i = 1; i <= NF && $i ~ /^[a-z][a-z-]*$/; i++) words = words (i > 1 ? " " : "") $i; print words }' |
  sort -u)
for text in PORTWISE_HOME /var/lib/portwise/state 'could not tell'; do
  printf '%s\n' "$portwise_page" | matches "$text" || fail "portwise(1) does not mention $text"
done
check "the description is extended" \
  sh -c "dpkg-deb -f '$main_deb' Description | sed 1d | grep -q 'port monitor'"

check "portwise-qt is built" [ -n "$qt_deb" ]
if [ -n "$qt_deb" ]; then
  check "winqt.so is in portwise-qt" sh -c "dpkg-deb -c '$qt_deb' | grep '/usr/lib/portwise/winqt.so$' >/dev/null"
  check "winqt.so is not in portwise" sh -c "! dpkg-deb -c '$main_deb' | grep winqt >/dev/null"
  depends=$(dpkg-deb -f "$qt_deb" Depends)
  for needed in "portwise (= $(dpkg-deb -f "$main_deb" Version))" libqt6widgets6; do
    case "$depends" in *"$needed"*) ;; *) fail "portwise-qt does not depend on $needed: $depends" ;; esac
  done
fi
finish
