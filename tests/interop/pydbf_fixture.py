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
