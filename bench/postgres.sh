#!/bin/bash
# The PostgreSQL rows of bench/run.sh: the 1,000,000-record table through
# talvoro_fdw beside a native PostgreSQL table holding the same rows (a
# sequential scan without parallel workers, and with them), and beside
# loading the table with pgdbf first. A throwaway cluster, warm cache; the
# JSON files land in WORK as postgres.R.json and pgload.R.json.
#
# usage: bench/postgres.sh BUILD WORK ROUNDS RUNS
# Prints a line and does nothing when no server or module is at hand.
set -euo pipefail
build=$1 work=$2 rounds=$3 runs=$4
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -f "$build/talvoro_fdw.so" ] || ! command -v pgdbf >/dev/null; then
  echo "PostgreSQL rows skipped: no talvoro_fdw.so or no pgdbf" >&2
  exit 0
fi
# shellcheck source=../postgres/cluster.sh
source "$here/../postgres/cluster.sh"
pg=$(mktemp -d /tmp/talvoro-bench-pg.XXXXXX)
trap 'cluster_stop; rm -rf "$pg"' EXIT
mkdir -p "$pg/data"
cp "$work/SCAN.DBF" "$pg/data/"
rc=0
cluster_start "$pg" "$build/talvoro_fdw.so" "$build/libtalvoro.so" || rc=$?
if [ $rc -ne 0 ]; then
  echo "PostgreSQL rows skipped: no server, or its extension directory is not writable" >&2
  exit 0
fi
client="psql -X -q -h $pg -p $cluster_port -U postgres"
$client -d postgres -c "CREATE DATABASE bench" -c "CREATE DATABASE pgload" >/dev/null
$client -d bench >/dev/null <<SQL
CREATE EXTENSION talvoro_fdw;
CREATE SERVER dbf FOREIGN DATA WRAPPER talvoro_fdw;
IMPORT FOREIGN SCHEMA x FROM SERVER dbf INTO public OPTIONS (directory '$pg/data', recno 'false');
CREATE TABLE native AS SELECT * FROM scan;
VACUUM ANALYZE native;
SQL
every="count(name), count(price), count(born), count(paid), count(qty), count(city)"
# Both answers must agree before anything is timed.
a=$($client -d bench -At -c "SELECT $every, sum(price), sum(qty), max(born), min(name) FROM native")
b=$($client -d bench -At -c "SELECT $every, sum(price), sum(qty), max(born), min(name) FROM scan")
if [ "$a" != "$b" ]; then
  echo "the wrapper and the native table disagree: $a / $b" >&2
  exit 1
fi
serial="-c 'SET max_parallel_workers_per_gather = 0'"
# Inside the server too, without the client's start and connection: the
# native table, the wrapper and the control (a wrapper whose rows are
# constants: PostgreSQL's own cost of a foreign scan) in turn, ROUNDS x RUNS
# times each, timed by the server's clock.
cp "$build/bench/const_fdw.so" "$pg/lib/"
chown "$cluster_user" "$pg/lib/const_fdw.so"
$client -d bench >/dev/null <<SQL
CREATE FUNCTION const_fdw_handler() RETURNS fdw_handler AS '$pg/lib/const_fdw.so' LANGUAGE C STRICT;
CREATE FOREIGN DATA WRAPPER const_fdw HANDLER const_fdw_handler;
CREATE SERVER constant FOREIGN DATA WRAPPER const_fdw;
CREATE FOREIGN TABLE constant (name text, price text, born text, paid text, qty text, city text)
  SERVER constant OPTIONS (rows '$($client -d bench -At -c "SELECT count(*) FROM native")');
CREATE FUNCTION bare_fdw_handler() RETURNS fdw_handler AS '$pg/lib/const_fdw.so' LANGUAGE C STRICT;
CREATE FOREIGN DATA WRAPPER bare_fdw HANDLER bare_fdw_handler;
CREATE SERVER bare FOREIGN DATA WRAPPER bare_fdw;
CREATE FOREIGN TABLE bare (name varchar(20), price numeric, born date, paid boolean, qty integer, city varchar(40))
  SERVER bare OPTIONS (file '$pg/data/SCAN.DBF');
CREATE FUNCTION bench_times(queries text[], n int, OUT q int, OUT seconds float8) RETURNS SETOF record AS \$\$
DECLARE started timestamptz;
BEGIN
  FOR i IN 1..n LOOP
    FOR j IN 1..array_length(queries, 1) LOOP
      started := clock_timestamp();
      EXECUTE queries[j];
      q := j;
      seconds := extract(epoch FROM clock_timestamp() - started);
      RETURN NEXT;
    END LOOP;
  END LOOP;
END
\$\$ LANGUAGE plpgsql;
SQL
# A control counts only when it gives the wrapper's values, to the bytes of each numeric.
check="SELECT $every, sum(price), sum(qty), max(born), min(name), sum(length(name) + length(city)),
       count(*) FILTER (WHERE paid), md5(string_agg(numeric_send(price)::text || born::text, ',' ORDER BY price, born))"
if [ "$($client -d bench -At -c "$check FROM bare")" != "$($client -d bench -At -c "$check FROM scan")" ]; then
  echo "the bare control and the wrapper disagree on the table's values" >&2
  exit 1
fi
times() {  # the seconds of each run of query J (1 native, 2 wrapper, 3 and 4 controls), comma-separated
  grep "^$1|" "$pg/times.txt" | cut -d'|' -f2 | paste -sd,
}
$client -d bench -At -c 'SET max_parallel_workers_per_gather = 0' -c "SELECT q, seconds FROM bench_times(
    ARRAY['SELECT $every FROM native', 'SELECT $every FROM scan', 'SELECT $every FROM constant',
          'SELECT $every FROM bare'], 1)" >/dev/null
$client -d bench -At -c 'SET max_parallel_workers_per_gather = 0' -c "SELECT q, seconds FROM bench_times(
    ARRAY['SELECT $every FROM native', 'SELECT $every FROM scan', 'SELECT $every FROM constant',
          'SELECT $every FROM bare'], $((rounds * runs)))" >"$pg/times.txt"
native="native PostgreSQL table, sequential scan"
ours="talvoro_fdw foreign table"
constant="control: a wrapper whose rows are constants"
bare="control: a wrapper decoding the file with the fewest instructions (layout built in, no checks; the floor)"
printf '{"results": [{"command": "%s", "times": [%s]}, {"command": "%s", "times": [%s]}, {"command": "%s", "times": [%s]}, {"command": "%s", "times": [%s]}]}\n' \
  "$native" "$(times 1)" "$ours" "$(times 2)" "$constant" "$(times 3)" "$bare" "$(times 4)" >"$work/pgserver.1.json"
# Parallel scans, timed inside the server by EXPLAIN ANALYZE (its execution
# time, no per-node timing): the wrapper without and with two workers, and
# the native table likewise (the control: what two workers win on this
# machine), in turn.
$client -d bench >/dev/null <<SQL
CREATE FUNCTION bench_parallel(n int, OUT q int, OUT seconds float8) RETURNS SETOF record AS \$\$
DECLARE
  plan json;
  queries text[] := ARRAY['scan', 'scan', 'native', 'native'];
  workers int[] := ARRAY[0, 2, 0, 2];
BEGIN
  FOR i IN 1..n LOOP
    FOR j IN 1..4 LOOP
      PERFORM set_config('max_parallel_workers_per_gather', workers[j]::text, true);
      EXECUTE 'EXPLAIN (ANALYZE, TIMING OFF, FORMAT JSON) SELECT $every FROM ' || queries[j] INTO plan;
      q := j;
      seconds := (plan -> 0 ->> 'Execution Time')::float8 / 1000;
      RETURN NEXT;
    END LOOP;
  END LOOP;
END
\$\$ LANGUAGE plpgsql;
SQL
$client -d bench -At -c "SELECT q, seconds FROM bench_parallel(1)" >/dev/null
$client -d bench -At -c "SELECT q, seconds FROM bench_parallel($((rounds * runs)))" >"$pg/times.txt"
printf '{"results": [{"command": "%s", "times": [%s]}, {"command": "%s", "times": [%s]}, {"command": "%s", "times": [%s]}, {"command": "%s", "times": [%s]}]}\n' \
  "talvoro_fdw foreign table, sequential scan" "$(times 1)" "talvoro_fdw foreign table, parallel scan (2 workers)" "$(times 2)" \
  "native PostgreSQL table, sequential scan" "$(times 3)" "native PostgreSQL table, parallel scan (2 workers)" "$(times 4)" \
  >"$work/pgparallel.1.json"
r=1
while [ "$r" -le "$rounds" ]; do
  warm=0
  [ "$r" = 1 ] && warm=1
  hyperfine -N --style none --warmup "$warm" --runs "$runs" --export-json "$work/postgres.$r.json" \
    -n "native PostgreSQL table, sequential scan" "$client -d bench $serial -c 'SELECT $every FROM native'" \
    -n "talvoro_fdw foreign table" "$client -d bench $serial -c 'SELECT $every FROM scan'" \
    -n "native PostgreSQL table, parallel scan (2 workers)" "$client -d bench -c 'SELECT $every FROM native'" \
    >/dev/null 2>>"$work/hyperfine.log"
  hyperfine -N --style none --runs 1 --export-json "$work/pgload.$r.json" \
    -n "talvoro_fdw foreign table" "$client -d bench $serial -c 'SELECT $every FROM scan'" \
    -n "pgdbf | psql: loading the table first" "sh -c 'pgdbf $pg/data/SCAN.DBF | $client -d pgload'" \
    >/dev/null 2>>"$work/hyperfine.log"
  r=$((r + 1))
done
# Instructions of the same four queries, each run once by a single-user
# backend under callgrind (the server stopped), less those of a backend
# running SELECT 1: the query's own.
if [ "${BENCH_INSTRUCTIONS:-1}" = 1 ] && command -v valgrind >/dev/null; then
  runuser -u "$cluster_user" -- "$cluster_bindir/pg_ctl" -D "$pg/cluster" -m fast -w stop >/dev/null
  single() {  # the instructions of a backend running the query $1
    echo "$1;" | runuser -u "$cluster_user" -- valgrind --tool=callgrind --callgrind-out-file=/dev/null \
      "$cluster_bindir/postgres" --single -D "$pg/cluster" -c max_parallel_workers_per_gather=0 bench 2>&1 >/dev/null |
      awk '/Collected :/ { n += $NF } END { printf "%.0f\n", n }'
  }
  start=$(single "SELECT 1")
  : >"$work/pgserver.instr"
  for pair in "native:$native" "scan:$ours" "constant:$constant" "bare:$bare"; do
    printf '%s\t%s\n' "$(($(single "SELECT $every FROM ${pair%%:*}") - start))" "${pair#*:}" >>"$work/pgserver.instr"
  done
fi
