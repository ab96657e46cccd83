#!/bin/bash
# The demo's last step: the sample table queried (and changed) from a real
# PostgreSQL server, in a throwaway cluster that is stopped at the end.
# usage: postgres/demo.sh BUILD TABLE_DIRECTORY
# Says why and does nothing when no server can be started here.
set -euo pipefail
build=$1 tables=$2
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -f "$build/talvoro_fdw.so" ]; then
  echo "(skipped: talvoro_fdw is not built; it needs the Debian package postgresql-server-dev-15)"
  exit 0
fi
# shellcheck source=cluster.sh
source "$here/cluster.sh"
work=$(mktemp -d /tmp/talvoro-demo-pg.XXXXXX)
trap 'cluster_stop; rm -rf "$work"' EXIT
mkdir -p "$work/data"
cp "$tables"/* "$work/data/"
rc=0
cluster_start "$work" "$build/talvoro_fdw.so" "$build/libtalvoro.so" || rc=$?
if [ $rc -ne 0 ]; then
  echo "(skipped: no PostgreSQL server can be started here; it needs the Debian package postgresql-15 and root)"
  exit 0
fi
cluster_psql -d postgres -v dir="$work/data" -e <<'SQL'
CREATE EXTENSION talvoro_fdw;
CREATE SERVER dbf FOREIGN DATA WRAPPER talvoro_fdw;
IMPORT FOREIGN SCHEMA dbase FROM SERVER dbf INTO public OPTIONS (directory :'dir');
SELECT _recno, name, balance, visits, born, active FROM customer ORDER BY born;
UPDATE customer SET visits = visits + 1 WHERE name = 'Grace Hopper' RETURNING _recno, name, visits;
INSERT INTO customer (name, balance, born, active, notes)
  VALUES ('Katherine Johnson', 98.6, '1918-08-26', true, 'Checked the orbit by hand.') RETURNING _recno;
SQL
echo
echo "== the same file, read back by the talvoro tool"
"$build/talvoro" list "$work/data/CUSTOMER.DBF"
