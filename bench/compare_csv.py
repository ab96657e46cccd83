#!/usr/bin/python3
"""Compares `talvoro list --csv` of a table with dbfread's reading of it,
value by value: the CSV export's differential check against a peer.

    compare_csv.py TABLE OURS.csv

dbfread reads a logical of '?' as None; the library reads any byte but a
blank, F, f, N or n as true, so there ours must say true. Exit status 1 on
the first difference, with the record and the field."""
import csv
import datetime
import decimal
import sys

import dbfread

table, ours_path = sys.argv[1], sys.argv[2]
peer = dbfread.DBF(table, char_decode_errors="replace", encoding="cp1252")
fields = peer.field_names
rows = 0
with open(ours_path, newline="", encoding="utf-8") as f:
    reader = csv.reader(f)
    if next(reader) != fields:
        sys.exit("the headers differ")
    for number, (mine, theirs) in enumerate(zip(reader, peer), start=1):
        rows += 1
        for name, a in zip(fields, mine):
            b = theirs[name]
            if b is None:
                same = a == "" or (a == "true" and peer.fields[fields.index(name)].type == "L")
            elif isinstance(b, bool):
                same = a == ("true" if b else "false")
            elif isinstance(b, (int, float, decimal.Decimal)):
                same = a != "" and decimal.Decimal(a) == decimal.Decimal(repr(b))
            elif isinstance(b, datetime.date):
                same = a == b.isoformat()
            else:
                same = a == b.rstrip(" ")
            if not same:
                sys.exit(f"row {number}, field {name}: ours {a!r}, dbfread {b!r}")
    if next(reader, None) is not None:
        sys.exit("ours has more rows than dbfread")
if rows != len(peer):
    sys.exit(f"ours has {rows} rows, dbfread {len(peer)}")
print(f"{table}: {rows} rows, every value as dbfread reads it")
