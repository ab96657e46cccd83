-- IMPORT FOREIGN SCHEMA: one typed table per dBASE table of a directory;
-- files that are not dBASE III tables are left out with a warning.
CREATE EXTENSION talvoro_fdw;
CREATE SERVER dbf FOREIGN DATA WRAPPER talvoro_fdw;
CREATE SCHEMA dbase;
\set mixed :dir '/mixed'
IMPORT FOREIGN SCHEMA anything FROM SERVER dbf INTO dbase OPTIONS (directory :'mixed');
\d dbase.people
\d dbase.dos
SELECT foreign_table_name, option_name, regexp_replace(option_value, '.*/', '') AS value
  FROM information_schema.foreign_table_options ORDER BY 1, 2;
SELECT _recno, name, amount, qty, born, ok, left(notes, 12) AS notes FROM dbase.people ORDER BY _recno;
SELECT * FROM dbase.dos;
-- A Visual FoxPro table: its types mapped, nulls by their flag, written back.
\d dbase.fox
SELECT _recno, a, qty, price, ratio, stamp, pic FROM dbase.fox ORDER BY _recno;
SELECT a IS NULL AS a_null, stamp IS NULL AS stamp_null, pic IS NULL AS pic_null FROM dbase.fox WHERE _recno = 2;
INSERT INTO dbase.fox (a, qty, price, ratio, stamp, pic)
  VALUES ('new', 5, 1.5, 0.25, '2020-01-02 03:04:05.678', '\x00ff');
UPDATE dbase.fox SET a = NULL, price = -2.0001, stamp = NULL WHERE _recno = 1;
SELECT _recno, a, qty, price, ratio, stamp, pic FROM dbase.fox ORDER BY _recno;
SELECT _recno FROM dbase.fox WHERE a IS NULL ORDER BY _recno;
-- A dBASE 7 table: a long name, integers, a double, a timestamp; not written.
\d dbase.d7
SELECT * FROM dbase.d7 ORDER BY _recno;
UPDATE dbase.d7 SET i = 1;
-- Options: without the record number, read-only, a named code page.
CREATE SCHEMA plain;
IMPORT FOREIGN SCHEMA anything LIMIT TO (dos) FROM SERVER dbf INTO plain
  OPTIONS (directory :'mixed', recno 'false', readonly 'true', encoding 'cp437');
\d plain.dos
SELECT * FROM plain.dos;
INSERT INTO plain.dos VALUES ('no', 1);
IMPORT FOREIGN SCHEMA anything FROM SERVER dbf INTO plain OPTIONS (directory '/no/such/directory');
IMPORT FOREIGN SCHEMA anything FROM SERVER dbf INTO plain OPTIONS (folder :'mixed');
-- Names that do not map one to one: a file name that is not UTF-8 and the
-- second of two files that fold to one name are left out with a warning; a
-- repeated field name (A twice, NAME and name) gets _2 (the first free
-- suffix), and fields named like the reserved columns get columns of their
-- own that read them (option field).
CREATE SCHEMA names;
\set names :dir '/names'
IMPORT FOREIGN SCHEMA anything FROM SERVER dbf INTO names OPTIONS (directory :'names');
SELECT c.relname, a.attname, a.attfdwoptions FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid
 JOIN pg_namespace n ON n.oid = c.relnamespace
 WHERE n.nspname = 'names' AND a.attnum > 0 ORDER BY c.relname, a.attnum;
SELECT * FROM names.cases;
SELECT * FROM names.reserved;
SELECT * FROM names.twice;
-- Number fields read into types that hold whatever their text can hold:
-- nine whole digits in N(10,2), an exponent in N(12,5).
CREATE SCHEMA wide;
\set bignum :dir '/bignum'
IMPORT FOREIGN SCHEMA anything FROM SERVER dbf INTO wide OPTIONS (directory :'bignum');
\d wide.bignum
SELECT * FROM wide.bignum ORDER BY _recno;
-- A type the user declared that cannot hold a value names the record and
-- the field.
\set file :dir '/bignum/bignum.dbf'
CREATE FOREIGN TABLE wide.narrow (amount numeric(10,2)) SERVER dbf OPTIONS (filename :'file');
SELECT * FROM wide.narrow;
-- A table with no field: its records, and no column but the record number.
SELECT count(*) FROM names.nofields;
SELECT * FROM names.same;
-- A memo text of 77,508 bytes arrives whole; the UTF-8 of a table that names
-- no code page reads as UTF-8.
SELECT name, length(notes), right(notes, 3) FROM wide.longmemo;
