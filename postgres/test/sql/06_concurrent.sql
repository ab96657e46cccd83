-- Several server processes write one table at once (check/06_concurrent.sh
-- runs the writers); every record they appended is there, each once.
CREATE EXTENSION talvoro_fdw;
CREATE SERVER dbf FOREIGN DATA WRAPPER talvoro_fdw;
\set file :dir '/writes.dbf'
CREATE FOREIGN TABLE w (_recno bigint, name varchar(20), qty integer) SERVER dbf OPTIONS (filename :'file');
CREATE TABLE before AS SELECT count(*) AS n FROM w;
