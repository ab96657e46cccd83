-- Parallel scans: the workers and the leader take the table's records in
-- runs, so that each record is read once; the rows are those of a scan
-- without workers. 30,000 records (a few runs each), every seventh deleted.
CREATE EXTENSION talvoro_fdw;
CREATE SERVER dbf FOREIGN DATA WRAPPER talvoro_fdw;
\set file :dir '/big.dbf'
CREATE FOREIGN TABLE big (_recno bigint, n integer, name varchar(12), price numeric(10,2))
  SERVER dbf OPTIONS (filename :'file');
INSERT INTO big (n, name, price) SELECT i, 'row ' || i, i / 100.0 FROM generate_series(1, 30000) AS i;
DELETE FROM big WHERE n % 7 = 0;
SET parallel_setup_cost = 0;
SET parallel_tuple_cost = 0;
SET min_parallel_table_scan_size = 0;
SET max_parallel_workers_per_gather = 2;
EXPLAIN (COSTS OFF) SELECT count(*), sum(n), sum(price) FROM big;
EXPLAIN (COSTS OFF) CREATE TABLE parallel_rows AS SELECT _recno, n, name, price FROM big;
CREATE TABLE parallel_rows AS SELECT _recno, n, name, price FROM big;
SELECT count(*), sum(n), sum(price), count(DISTINCT _recno) FROM big;
-- The workers did start (the plan ran as planned).
CREATE FUNCTION launched(query text) RETURNS int LANGUAGE plpgsql AS $$
DECLARE
  plan json;
BEGIN
  EXECUTE 'EXPLAIN (ANALYZE, FORMAT JSON) ' || query INTO plan;
  RETURN (plan -> 0 -> 'Plan' -> 'Plans' -> 0 ->> 'Workers Launched')::int;
END $$;
SELECT launched('SELECT count(*) FROM big');
SET max_parallel_workers_per_gather = 0;
EXPLAIN (COSTS OFF) SELECT count(*), sum(n), sum(price) FROM big;
SELECT count(*), sum(n), sum(price), count(DISTINCT _recno) FROM big;
-- Every row the workers gave, and no other.
SELECT count(*) AS differing FROM (
  (SELECT _recno, n, name, price FROM big EXCEPT ALL SELECT * FROM parallel_rows)
  UNION ALL
  (SELECT * FROM parallel_rows EXCEPT ALL SELECT _recno, n, name, price FROM big)) AS d;
-- A transaction that has written the table reads it through its own
-- writer, which no worker holds: no parallel plan then.
SET max_parallel_workers_per_gather = 2;
BEGIN;
INSERT INTO big (n, name) VALUES (30001, 'late');
EXPLAIN (COSTS OFF) SELECT count(*) FROM big;
SELECT count(*) FROM big;
ROLLBACK;
SELECT count(*) FROM big;
-- One record by number is never shared out.
EXPLAIN (COSTS OFF) SELECT name FROM big WHERE _recno = 5;
