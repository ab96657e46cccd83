"""Rows of every type, and a dBASE III table with a memo file written by
python3-dbf from them: shared by the interoperability tests and the Python
package's tests."""
import datetime

import dbf

LONG = "".join(chr(ord("a") + i % 26) for i in range(3000))
ROWS = [
    # name, price, qty, born, paid, notes, deleted
    ("Ada Lovelace", 1234.5, 12, datetime.date(1815, 12, 10), True, "Wrote the first program.\r\nTwo lines.", False),
    ("Alan Turing", -20.75, -3, datetime.date(1912, 6, 23), False, LONG, False),
    ("Gone", 1.0, 1, datetime.date(2000, 1, 1), True, "deleted text", True),
    ("Grace Hopper", 0.125, 40, None, True, None, False),
    ("", 0.0, 0, datetime.date(2024, 2, 29), False, "x", False),
]


def write_table(path, rows=ROWS):
    """Writes `rows` with python3-dbf (prices rounded to the field's two
    decimals, a missing memo text as an empty one, deleted rows marked)."""
    table = dbf.Table(path, "name C(20); price N(10,2); qty N(6,0); born D; paid L; notes M",
                      dbf_type="db3", codepage="cp1252")
    table.open(dbf.READ_WRITE)
    for name, price, qty, born, paid, notes, deleted in rows:
        table.append((name, round(price, 2), qty, born, paid, notes or ""))
        if deleted:
            dbf.delete(table[-1])
    table.close()


def write_dbase7_table(dbf_path, dbt_path):
    """A dBASE 7 table (0x8C) and its dBASE IV memo file, built byte by byte
    since no writer here makes one: a 25-character name, I, + (autoincrement),
    O (double), @ (timestamp) and M fields; record 1 holds "hello", -42, 2,
    -2.5, 2024-02-29 13:45:30.250 and "memo!", record 2 zero bytes (no values)
    but the autoincrement 0."""
    import struct

    def big_int(v):
        return struct.pack(">I", (v & 0xFFFFFFFF) ^ 0x80000000)

    def big_double(d):
        u = struct.unpack(">Q", struct.pack(">d", d))[0]
        u = (~u & 0xFFFFFFFFFFFFFFFF) if u >> 63 else u ^ (1 << 63)
        return struct.pack(">Q", u)

    fields = [("A_NAME_OF_TWENTY_FIVE_CHARS", "C", 5), ("I", "I", 4), ("AUTO", "+", 4), ("O", "O", 8),
              ("WHEN", "@", 8), ("NOTE", "M", 10)]
    record_length = 1 + sum(f[2] for f in fields)
    header = bytearray(68)
    header[0] = 0x8C
    header[4:8] = struct.pack("<I", 2)
    header[8:10] = struct.pack("<H", 68 + 48 * len(fields) + 1)
    header[10:12] = struct.pack("<H", record_length)
    header[32:40] = b"DBWINUS0"
    for name, kind, width in fields:
        d = bytearray(48)
        d[:len(name)] = name.encode()
        d[32] = ord(kind)
        d[33] = width
        if kind == "+":
            d[40:44] = struct.pack("<I", 3)
        header += d
    header += b"\r"
    # 2024-02-29 13:45:30.250: milliseconds, counting 0001-01-01 as day 1.
    ms = 738945 * 86400000.0 + 49530250.0
    header += b" hello" + big_int(-42) + big_int(2) + big_double(-2.5) + big_double(ms) + b"         1"
    header += b" " + b" " * 5 + bytes(4) + big_int(0) + bytes(16) + b" " * 10 + b"\x1a"
    with open(dbf_path, "wb") as f:
        f.write(bytes(header))
    memo = bytearray(512)
    memo[0:4] = struct.pack("<I", 2)
    memo[20:22] = struct.pack("<H", 512)
    memo += b"\xff\xff\x08\x00" + struct.pack("<I", 5 + 8) + b"memo!"
    with open(dbt_path, "wb") as f:
        f.write(bytes(memo))
