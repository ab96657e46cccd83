#!/bin/sh
# The main job, end to end on this machine: a sample table with memo texts
# made through the library, the table function's configuration under a demo
# DB2PATH, the SQL declaration, and the table served as rows by our DB2-style
# host calling TALVOR.
set -eu
build=${1:-build}
demo=${DEMO_DIR:-demo-data}
tv="$build/talvoro"
rm -rf "$demo"
mkdir -p "$demo/FUNCTION" "$demo/tables"
table="$demo/tables/CUSTOMER.DBF"

echo "== a table with memo texts, made through the library"
"$tv" create "$table" NAME:C:20 BALANCE:N:10:2 VISITS:N:5 BORN:D ACTIVE:L NOTES:M
"$tv" append "$table" NAME="Ada Lovelace" BALANCE=1234.5 VISITS=12 BORN=1815-12-10 ACTIVE=true \
  NOTES="Wrote the first program.
Prefers letters to calls." >/dev/null
"$tv" append "$table" NAME="Alan Turing" BALANCE=-20.75 VISITS=3 BORN=1912-06-23 ACTIVE=false \
  NOTES="Asked whether machines can think." >/dev/null
"$tv" append "$table" NAME="Grace Hopper" BALANCE=0.25 VISITS=40 BORN=1906-12-09 ACTIVE=true >/dev/null
"$tv" info "$table"
echo
"$tv" list "$table"

echo
echo "== the declaration"
"$tv" ddl "$table" --name CUSTOMERS --specific DEMO.CUSTOMERS --library "$(pwd)/$build/libtalvoro.so"

echo
echo "== the configuration: $demo/FUNCTION/TALVOR.INI"
"$tv" profile "$demo/FUNCTION/TALVOR.INI" set CUSTOMERS DIRECTORY "$(pwd)/$demo/tables"
"$tv" profile "$demo/FUNCTION/TALVOR.INI" set CUSTOMERS DATA CUSTOMER.DBF
"$tv" profile "$demo/FUNCTION/TALVOR.INI" list

echo
echo "== SELECT * FROM TABLE(CUSTOMERS()): rows served by TALVOR"
DB2PATH="$(pwd)/$demo" "$tv" serve --specific-name DEMO.CUSTOMERS
echo
echo "== only columns 1 and 2"
DB2PATH="$(pwd)/$demo" "$tv" serve --specific-name DEMO.CUSTOMERS --columns 1,2

if command -v sqlite3 >/dev/null && [ -f "$build/libtalvoro_sqlite.so" ]; then
  echo
  echo "== the same table from SQLite"
  sqlite3 -header -column :memory: ".load $build/libtalvoro_sqlite" \
    "CREATE VIRTUAL TABLE customers USING dbf('$table')" \
    "SELECT rowid, name, balance, born, active FROM customers WHERE born < '1910-01-01' ORDER BY born"
fi

if [ -f "$build/python/talvoro/__init__.py" ] && /usr/bin/python3 -c "import pandas" 2>/dev/null; then
  echo
  echo "== the same table from Python, as a pandas DataFrame"
  PYTHONPATH="$build/python" /usr/bin/python3 -c "
import talvoro
with talvoro.open('$table') as table:
    frame = table.to_pandas()
print(frame)
print(frame.dtypes.to_string())"
fi

echo
echo "== the same table from PostgreSQL (talvoro_fdw, a throwaway cluster)"
bash "$(dirname "$0")/../postgres/demo.sh" "$build" "$demo/tables"
