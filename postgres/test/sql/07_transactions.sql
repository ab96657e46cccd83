-- Transactions under sharing (check/07_transactions.sh runs the sessions):
-- a transaction that changes a table holds it to its end, so concurrent
-- increments all count, a rollback restores without waiting, and a waiting
-- session can be cancelled.
CREATE EXTENSION talvoro_fdw;
CREATE SERVER dbf FOREIGN DATA WRAPPER talvoro_fdw;
\set file :dir '/counter.dbf'
CREATE FOREIGN TABLE c (_recno bigint, name varchar(10), n integer) SERVER dbf OPTIONS (filename :'file');
-- A transaction sees the records it inserted, and can change them.
BEGIN;
INSERT INTO c (name, n) VALUES ('mine', 1);
SELECT count(*) FROM c;
UPDATE c SET n = 2 WHERE name = 'mine';
SELECT name, n FROM c WHERE name = 'mine';
ROLLBACK;
SELECT count(*) FROM c;
-- Numbers whose digits the field cannot keep are refused, not changed,
-- whatever the column's type (an integer column rounds by PostgreSQL's own
-- rules before the value reaches the table).
CREATE FOREIGN TABLE c_num (name text, n numeric) SERVER dbf OPTIONS (filename :'file');
CREATE FOREIGN TABLE c_float (name text, n double precision) SERVER dbf OPTIONS (filename :'file');
CREATE FOREIGN TABLE c_text (name text, n text) SERVER dbf OPTIONS (filename :'file');
INSERT INTO c_num VALUES ('cut', 1.5);
INSERT INTO c_float VALUES ('cut', 7.9);
INSERT INTO c_text VALUES ('cut', '7.9');
UPDATE c_num SET n = 0.001 WHERE name = 'other';
INSERT INTO c_num VALUES ('whole', 2.000);
SELECT name, n FROM c ORDER BY _recno;
