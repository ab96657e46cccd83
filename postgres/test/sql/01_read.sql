-- Reading: every type, blank values, code pages, deleted records, the
-- record number, and what EXPLAIN shows.
CREATE EXTENSION talvoro_fdw;
CREATE SERVER dbf FOREIGN DATA WRAPPER talvoro_fdw;
\set file :dir '/people.dbf'
CREATE FOREIGN TABLE people (
  _recno bigint, name varchar(20), amount numeric(10,2), qty integer, born date, ok boolean, notes text
) SERVER dbf OPTIONS (filename :'file');
SELECT _recno, name, amount, qty, born, ok, left(notes, 12) AS notes FROM people ORDER BY _recno;
-- Blank numbers and dates are NULL. (python3-dbf writes a missing logical
-- as '?', which reads as true, and a missing memo as an empty text.)
SELECT _recno, amount IS NULL AS a, qty IS NULL AS q, born IS NULL AS b, ok, notes = '' AS n
  FROM people WHERE name = '';
SELECT length(notes) FROM people WHERE name = 'Zoë';
-- Deleted records are left out unless the statement uses _deleted.
CREATE FOREIGN TABLE people_all (_recno bigint, _deleted boolean, name varchar(20))
  SERVER dbf OPTIONS (filename :'file');
SELECT * FROM people_all ORDER BY _recno;
SELECT count(*) FROM people_all;
SELECT name FROM people_all WHERE _deleted;
-- One record by its number; a number past the end or a deleted record finds
-- nothing.
SELECT name FROM people WHERE _recno = 2;
SELECT name FROM people WHERE _recno = 4;
SELECT name FROM people WHERE _recno = 99;
PREPARE one(bigint) AS SELECT name FROM people WHERE _recno = $1;
EXECUTE one(5);
EXPLAIN (COSTS OFF) SELECT name FROM people WHERE _recno = 2;
EXPLAIN (COSTS OFF) SELECT name FROM people WHERE qty > 0;
EXPLAIN (COSTS OFF) SELECT * FROM people_all;
-- The planner's row estimate is the record count.
EXPLAIN SELECT * FROM people;
EXPLAIN SELECT * FROM people WHERE _recno = 3;
-- Columns by another name, and text columns for any field.
CREATE FOREIGN TABLE people_text (who text OPTIONS (field 'NAME'), amount text, qty text, born text, ok text)
  SERVER dbf OPTIONS (filename :'file');
SELECT * FROM people_text;
-- Numbers as double precision and as numeric of another scale.
CREATE FOREIGN TABLE people_num (amount double precision, qty numeric, a1 numeric(8,1) OPTIONS (field 'amount'))
  SERVER dbf OPTIONS (filename :'file');
SELECT * FROM people_num;
-- Wide numbers: bigint and exact decimals.
\set file :dir '/wide.dbf'
CREATE FOREIGN TABLE wide (big bigint, fine numeric(12,4), tiny smallint) SERVER dbf OPTIONS (filename :'file');
SELECT * FROM wide;
-- Numeric values are PostgreSQL's own: equal to, and hashing as, the same
-- digits read as text (hash joins and GROUP BY rely on it).
\set file :dir '/numbers.dbf'
CREATE FOREIGN TABLE numbers (a numeric(19,2), b numeric(10,3), c numeric(8,1), d numeric(18,0), e numeric(19,4))
  SERVER dbf OPTIONS (filename :'file');
SELECT * FROM numbers;
-- The same values parsed from their text: the same bytes (numeric_send shows
-- every stored digit) and the same hash.
SELECT count(*) FILTER (WHERE x IS NOT NULL) AS values,
       count(*) FILTER (WHERE numeric_send(x) = numeric_send(x::text::numeric)) AS same_bytes,
       count(*) FILTER (WHERE hash_numeric(x) = hash_numeric(x::text::numeric)) AS same_hash
  FROM numbers, LATERAL (VALUES (a), (b), (c), (d), (e)) v(x);
SELECT count(*) FROM numbers n1 JOIN numbers n2 USING (a, b, c, d, e);
SELECT c, c::numeric(6,1) AS c61, e::numeric(30,10) AS e3010 FROM numbers;
CREATE FOREIGN TABLE numbers_scaled (a numeric(20,0), e numeric(19,1), b numeric) SERVER dbf OPTIONS (filename :'file');
SELECT * FROM numbers_scaled;
-- Code pages: the header's language driver (cp850 here), or the option.
\set file :dir '/dos.dbf'
CREATE FOREIGN TABLE dos (city varchar(15), n integer) SERVER dbf OPTIONS (filename :'file');
SELECT city, length(city), n FROM dos;
CREATE FOREIGN TABLE dos_latin (city varchar(15)) SERVER dbf OPTIONS (filename :'file', encoding 'latin1');
SELECT city FROM dos_latin;
-- Joins and aggregates work as on any table.
SELECT p.name, d.city FROM people p JOIN dos d ON d.n = p._recno ORDER BY 1;
SELECT sum(amount), max(born), bool_or(ok) FROM people;
-- Dates across the calendar read as the dates written beside them as text.
\set file :dir '/calendar.dbf'
CREATE FOREIGN TABLE calendar (iso text, born date) SERVER dbf OPTIONS (filename :'file');
SELECT count(*) AS dates, count(*) FILTER (WHERE born = iso::date) AS same FROM calendar;
-- Numbers of four scales read as the numeric the server makes of the same
-- field's text: equal, and printed alike.
\set file :dir '/scales.dbf'
CREATE FOREIGN TABLE scales (_recno bigint, s0 numeric, s2 numeric, s5 numeric, s8 numeric)
  SERVER dbf OPTIONS (filename :'file');
CREATE FOREIGN TABLE scales_text (_recno bigint, s0 text, s2 text, s5 text, s8 text)
  SERVER dbf OPTIONS (filename :'file');
SELECT count(*) AS numbers,
       count(*) FILTER (WHERE n.s0 = t.s0::numeric AND n.s2 = t.s2::numeric AND n.s5 = t.s5::numeric
                        AND n.s8 = t.s8::numeric) AS equal,
       count(*) FILTER (WHERE n.s0::text = (t.s0::numeric)::text AND n.s2::text = (t.s2::numeric)::text
                        AND n.s5::text = (t.s5::numeric)::text AND n.s8::text = (t.s8::numeric)::text) AS alike
  FROM scales n JOIN scales_text t USING (_recno);
