#!/usr/bin/python3
# A pass_persist program for snmpd that serves the rows of a recorded walk (.snmprec: OID|TAG|VALUE
# lines) under one subtree, so that snmpd answers the same rows as snmpsim serving the record.
# Usage: snmprec_pass.py RECORD SUBTREE
import sys

TYPES = {'2': 'integer', '4': 'string', '6': 'objectid', '64': 'ipaddress', '65': 'counter',
         '66': 'gauge', '67': 'timeticks', '4x': 'octet'}


def oid_key(text):
    return tuple(int(part) for part in text.strip('.').split('.'))


def load(path, subtree):
    rows = []
    prefix = oid_key(subtree)
    with open(path) as record:
        for line in record:
            oid, tag, value = line.rstrip('\n').split('|', 2)
            key = oid_key(oid)
            if key[:len(prefix)] == prefix:
                if tag == '4x':  # hexadecimal: snmpd takes the bytes apart
                    value = ' '.join(value[i:i + 2] for i in range(0, len(value), 2))
                rows.append((key, TYPES[tag], value))
    rows.sort()
    return rows


def answer(row):
    key, kind, value = row
    sys.stdout.write('.%s\n%s\n%s\n' % ('.'.join(map(str, key)), kind, value))


def main():
    rows = load(sys.argv[1], sys.argv[2])
    exact = {row[0]: row for row in rows}
    for command in sys.stdin:
        command = command.strip()
        if command == 'PING':
            sys.stdout.write('PONG\n')
        elif command in ('get', 'getnext'):
            asked = oid_key(sys.stdin.readline())
            if command == 'get':
                row = exact.get(asked)
            else:
                row = next((r for r in rows if r[0] > asked), None)
            if row:
                answer(row)
            else:
                sys.stdout.write('NONE\n')
        elif command == 'set':
            sys.stdin.readline()
            sys.stdin.readline()
            sys.stdout.write('not-writable\n')
        elif not command:
            break
        sys.stdout.flush()


main()
