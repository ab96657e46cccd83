# Four sessions append 250 records each to one table at the same time, one
# statement a record; one of them also rewrites records in place. Then every
# appended record is there exactly once, and the table reads back whole.
tool=$1 dir=$2
db=t_06_concurrent
run() { runuser -u "$TEST_RUN_AS" -- psql -X -q -d "$db" -v ON_ERROR_STOP=1 "$@"; }
for s in 1 2 3 4; do
  {
    for i in $(seq 1 250); do echo "INSERT INTO w (name, qty) VALUES ('writer $s', $i);"; done
    [ $s = 1 ] && for i in $(seq 1 50); do echo "UPDATE w SET qty = qty + 1000 WHERE _recno = 1;"; done
  } | run >/dev/null &
done
wait
echo "--- after four writers"
run -c "SELECT name, count(*), count(DISTINCT qty), min(qty), max(qty) FROM w
        WHERE name LIKE 'writer %' GROUP BY name ORDER BY name"
run -c "SELECT count(*) - (SELECT n FROM before) AS appended, count(DISTINCT _recno) = count(*) AS unique_recnos FROM w"
run -c "SELECT qty FROM w WHERE _recno = 1"
echo "--- talvoro list agrees"
"$tool" list --csv "$dir/writes.dbf" | grep -c '^writer'
