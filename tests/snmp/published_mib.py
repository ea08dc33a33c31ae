#!/usr/bin/python3
# Prints the objects of published MIB modules as the MIB compiler of the pysnmp MIB collection
# (python3-pysnmp4-mibs) read them, one line each:
#   NAME OID column|scalar SYNTAX   (SYNTAX: the ASN.1 type code in decimal)
#   NAME OID table INDEX-NAME...
#   NAME OID identity
# Usage: published_mib.py MODULE...
import sys

from pysnmp.smi import builder

TYPE_CODES = {'Integer32': 2, 'Integer': 2, 'OctetString': 4, 'ObjectIdentifier': 6,
              'IpAddress': 64, 'Counter32': 65, 'Gauge32': 66, 'Unsigned32': 66, 'TimeTicks': 67}


def type_code(syntax):
    for kind in type(syntax).__mro__:
        if kind.__name__ in TYPE_CODES:
            return TYPE_CODES[kind.__name__]
    return 0


def main():
    mibs = builder.MibBuilder()
    mibs.addMibSources(builder.DirMibSource('/usr/lib/python3/dist-packages/pysnmp_mibs'))
    mibs.loadModules(*sys.argv[1:])
    for module in sys.argv[1:]:
        symbols = mibs.mibSymbols[module]
        for name, node in sorted(symbols.items()):
            kind = type(node).__name__
            if kind not in ('MibScalar', 'MibTableColumn', 'MibTable', 'ObjectIdentity'):
                continue
            oid = '.'.join(str(i) for i in node.getName())
            if kind == 'MibTable':
                entry = symbols.get(name[:-len('Table')] + 'Entry') if name.endswith('Table') else None
                if entry is None:
                    continue
                index = [index_name for _, _, index_name in entry.getIndexNames()]
                print(name, oid, 'table', *index)
            elif kind == 'ObjectIdentity':
                print(name, oid, 'identity')
            else:
                print(name, oid, 'column' if kind == 'MibTableColumn' else 'scalar',
                      type_code(node.getSyntax()))


main()
