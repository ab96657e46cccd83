-- Errors: each one names the file, the field or the column, with its SQLSTATE.
\set VERBOSITY verbose
CREATE EXTENSION talvoro_fdw;
CREATE SERVER dbf FOREIGN DATA WRAPPER talvoro_fdw;
\set file :dir '/missing.dbf'
CREATE FOREIGN TABLE missing (a text) SERVER dbf OPTIONS (filename :'file');
SELECT * FROM missing;
\set file :dir '/mixed/junk.dbf'
CREATE FOREIGN TABLE junk (a text) SERVER dbf OPTIONS (filename :'file');
SELECT * FROM junk;
\set file :dir '/mixed/sql.dbf'
CREATE FOREIGN TABLE sqltable (a text) SERVER dbf OPTIONS (filename :'file');
SELECT * FROM sqltable;
\set file :dir
CREATE FOREIGN TABLE adir (a text) SERVER dbf OPTIONS (filename :'file');
SELECT * FROM adir;
\set file :dir '/people.dbf'
CREATE FOREIGN TABLE nofield (nosuch text) SERVER dbf OPTIONS (filename :'file');
SELECT * FROM nofield;
CREATE FOREIGN TABLE badtype (name integer) SERVER dbf OPTIONS (filename :'file');
SELECT * FROM badtype;
CREATE FOREIGN TABLE badrecno (_recno text) SERVER dbf OPTIONS (filename :'file');
SELECT * FROM badrecno;
CREATE FOREIGN TABLE smallrecno (_recno smallint) SERVER dbf OPTIONS (filename :'file');
SELECT * FROM smallrecno;
CREATE FOREIGN TABLE noopt (a text) SERVER dbf;
SELECT * FROM noopt;
CREATE FOREIGN TABLE relative (a text) SERVER dbf OPTIONS (filename 'people.dbf');
CREATE FOREIGN TABLE badopt (a text) SERVER dbf OPTIONS (filename :'file', colour 'red');
CREATE SERVER dbf2 FOREIGN DATA WRAPPER talvoro_fdw OPTIONS (filename :'file');
-- A code page no table can be read in fails when the table is made.
CREATE FOREIGN TABLE badenc (name text) SERVER dbf OPTIONS (filename :'file', encoding 'klingon');
CREATE FOREIGN TABLE badenc (name text) SERVER dbf OPTIONS (filename :'file', encoding 'utf-7');
ALTER SERVER dbf OPTIONS (ADD encoding 'klingon');
-- An option given twice, a value that is no boolean, and options where the
-- wrapper takes none are refused when the object is made.
CREATE FOREIGN TABLE twice (name text) SERVER dbf OPTIONS (filename :'file', readonly 'true', readonly 'false');
CREATE FOREIGN TABLE notbool (name text) SERVER dbf OPTIONS (filename :'file', readonly 'maybe');
CREATE FOREIGN TABLE badfield (name text OPTIONS (field 'NAME', colour 'red')) SERVER dbf OPTIONS (filename :'file');
CREATE FOREIGN DATA WRAPPER talvoro_other HANDLER talvoro_fdw_handler VALIDATOR talvoro_fdw_validator OPTIONS (readonly 'true');
-- A date that is not on the calendar, in typed and text columns.
\set file :dir '/baddate.dbf'
CREATE FOREIGN TABLE baddate (name varchar(20), born date) SERVER dbf OPTIONS (filename :'file');
SELECT * FROM baddate;
CREATE FOREIGN TABLE baddate_text (name varchar(20), born text) SERVER dbf OPTIONS (filename :'file');
SELECT * FROM baddate_text;
-- A value out of range for the column's type.
\set file :dir '/wide.dbf'
CREATE FOREIGN TABLE narrow (big integer) SERVER dbf OPTIONS (filename :'file');
SELECT * FROM narrow;
