-- Only superusers and members of talvoro_files may name files.
CREATE EXTENSION talvoro_fdw;
CREATE SERVER dbf FOREIGN DATA WRAPPER talvoro_fdw;
CREATE ROLE clerk LOGIN;
CREATE ROLE keeper LOGIN IN ROLE talvoro_files;
GRANT USAGE ON FOREIGN SERVER dbf TO clerk, keeper;
GRANT CREATE ON SCHEMA public TO clerk, keeper;
CREATE SCHEMA clerk_import AUTHORIZATION clerk;
CREATE SCHEMA keeper_import AUTHORIZATION keeper;
\set file :dir '/people.dbf'
SET ROLE clerk;
CREATE FOREIGN TABLE p1 (name varchar(20)) SERVER dbf OPTIONS (filename :'file');
CREATE FOREIGN TABLE p1 (name varchar(20)) SERVER dbf;
ALTER FOREIGN TABLE p1 OPTIONS (ADD filename '/etc/passwd');
IMPORT FOREIGN SCHEMA x FROM SERVER dbf INTO clerk_import OPTIONS (directory :'dir');
RESET ROLE;
SET ROLE keeper;
CREATE FOREIGN TABLE p2 (name varchar(20)) SERVER dbf OPTIONS (filename :'file');
SELECT name FROM p2 ORDER BY name;
IMPORT FOREIGN SCHEMA x LIMIT TO (wide) FROM SERVER dbf INTO keeper_import OPTIONS (directory :'dir');
SELECT * FROM keeper_import.wide;
RESET ROLE;
-- A table the superuser made can be granted to anyone, as any table.
GRANT SELECT ON p2 TO clerk;
SET ROLE clerk;
SELECT count(*) FROM p2;
RESET ROLE;
