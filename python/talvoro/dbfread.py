"""A stand-in for dbfread's ``DBF`` class: change one import line,

    from talvoro.dbfread import DBF        # was: from dbfread import DBF
    for record in DBF("people.dbf", encoding="cp850"):
        print(record["NAME"])

and the records come from TALVORO. Records are dicts (or what
``recfactory`` makes of a list of (name, value) pairs); deleted records are
left out, as dbfread leaves them out, and ``deleted`` holds them. Values
differ from dbfread's where dbfread guesses: a number, date or logical of
blanks is None (dbfread gives None for dates and logicals, and may fail on
numbers), and a memo field without text is None (dbfread gives '')."""

from . import Table as _Table


class DBF:
    """dBASE table as dbfread's DBF reads it: iterable of records."""

    def __init__(self, filename, encoding=None, ignorecase=True, lowernames=False, recfactory=dict,
                 load=False, char_decode_errors="strict", **_ignored):
        errors = {"strict": "strict", "replace": "replace", "ignore": "replace"}.get(char_decode_errors, "strict")
        self.filename = filename
        self.encoding = encoding
        self.recfactory = recfactory
        self._lowernames = lowernames
        self._table = _Table(filename, encoding=encoding, errors=errors, readonly=True)
        self.encoding = self._table.encoding
        self.field_names = [n.lower() if lowernames else n for n in self._table.field_names]
        self.fields = self._table.fields
        self.loaded = False
        if load:
            self.load()

    def _records(self, deleted):
        factory = self.recfactory
        names = self.field_names
        for _, record in self._table.records(deleted=deleted):
            values = list(record.values())
            if factory is dict:
                yield dict(zip(names, values))
            elif factory is None:
                yield list(zip(names, values))
            else:
                yield factory(list(zip(names, values)))

    def _deleted_records(self):
        marks = self._table.deleted
        for (recno, record) in self._table.records(deleted=True):
            if marks[recno - 1]:
                values = list(record.values())
                yield dict(zip(self.field_names, values)) if self.recfactory is dict else \
                    self.recfactory(list(zip(self.field_names, values)))

    def load(self):
        """Reads every record into ``records`` and ``deleted``."""
        self.records = list(self._records(False))
        self.deleted = list(self._deleted_records())
        self.loaded = True

    def unload(self):
        self.loaded = False
        self.__dict__.pop("records", None)
        self.__dict__.pop("deleted", None)

    def __iter__(self):
        if self.loaded:
            return iter(self.records)
        return self._records(False)

    def __len__(self):
        if self.loaded:
            return len(self.records)
        return int((~self._table.deleted).sum())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._table.close()
        return False

    def __repr__(self):
        return f"<DBF table {self.filename!r}>"
