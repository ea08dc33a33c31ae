#!/bin/sh
# A pass_persist agent for snmpd: serves the objects listed in the file $1, one "OID TYPE VALUE"
# line each, in any order. The file is read again for every request, so that a test can change
# the values while snmpd runs.
values=$1
while read -r command; do
    case $command in
    PING) echo PONG ;;
    get | getnext)
        read -r oid
        awk -v want="$oid" -v after="$([ "$command" = getnext ] && echo 1 || echo 0)" '
            function compare(a, b,    x, y, n, m, i) {
                n = split(a, x, "."); m = split(b, y, ".")
                for (i = 2; i <= n && i <= m; i++) {
                    if (x[i] + 0 < y[i] + 0) return -1
                    if (x[i] + 0 > y[i] + 0) return 1
                }
                return n < m ? -1 : n > m ? 1 : 0
            }
            {
                c = compare($1, want)
                # get: the object itself; getnext: the least object after it.
                if ((!after && c == 0) || (after && c > 0 && (best == "" || compare($1, best) < 0))) {
                    best = $1; type = $2
                    $1 = ""; $2 = ""; sub(/^ +/, ""); value = $0
                }
            }
            END { if (best == "") print "NONE"; else { print best; print type; print value } }
        ' "$values"
        ;;
    set)
        read -r oid
        read -r value
        echo not-writable
        ;;
    *) exit 0 ;;
    esac
done
