#!/usr/bin/python3
"""Writes a copy of SCAN.DBF whose header names cp1252 (byte 29 = 0x03) and
in which 30% of the records hold non-ASCII text: a vowel of NAME and of CITY
becomes a cp1252 letter with an accent. Deterministic: records 0, 1 and 2 of
every ten.

usage: make_cp1252.py SCAN.DBF OUT.DBF"""
import sys

src, dst = sys.argv[1], sys.argv[2]
with open(src, "rb") as f:
    data = bytearray(f.read())
data[29] = 0x03
header_length = int.from_bytes(data[8:10], "little")
record_length = int.from_bytes(data[10:12], "little")
count = int.from_bytes(data[4:8], "little")
accents = {ord("a"): 0xE0, ord("e"): 0xE9, ord("i"): 0xEF, ord("o"): 0xF6, ord("u"): 0xFC}
for r in range(count):
    if r % 10 >= 3:
        continue
    at = header_length + r * record_length
    for start, width in ((1, 20), (48, 40)):
        for i in range(at + start, at + start + width):
            if data[i] in accents:
                data[i] = accents[data[i]]
                break
with open(dst, "wb") as f:
    f.write(data)
