# Sessions that change one record at once, beside other programs.
tool=$1 dir=$2
db=t_07_transactions
run() { runuser -u "$TEST_RUN_AS" -- psql -X -q -t -A -d "$db" -v ON_ERROR_STOP=1 "$@"; }
echo "--- two sessions, 200 increments each"
for s in 1 2; do
  for i in $(seq 1 200); do echo "UPDATE c SET n = n + 1 WHERE _recno = 1;"; done | run >/dev/null &
done
wait
run -c "SELECT n FROM c WHERE _recno = 1"
echo "--- A and B change record 1 in turn and both roll back"
run -c "UPDATE c SET name = 'kept' WHERE _recno = 1"
printf "BEGIN;\nUPDATE c SET name = 'A' WHERE _recno = 1;\nSELECT pg_sleep(1);\nROLLBACK;\n" | run >/dev/null &
sleep 0.3
printf "BEGIN;\nUPDATE c SET name = 'B' WHERE _recno = 1;\nROLLBACK;\n" | run >/dev/null
wait
run -c "SELECT name FROM c WHERE _recno = 1"
echo "--- a rollback while another program waits to write"
printf "BEGIN;\nUPDATE c SET name = 'undone' WHERE _recno = 1;\nSELECT pg_sleep(1);\nROLLBACK;\n" | run >/dev/null &
sleep 0.3
TALVORO_BUSY_TIMEOUT=5000 "$tool" set "$dir/counter.dbf" 1 NAME=tool
wait
run -c "SELECT name FROM c WHERE _recno = 1"
echo "--- a session waiting for the table is cancelled by its statement timeout"
printf "BEGIN;\nUPDATE c SET n = 0 WHERE _recno = 2;\nSELECT pg_sleep(4);\nROLLBACK;\n" | run >/dev/null &
sleep 1
start=$(date +%s%N)
run -c "SET statement_timeout = '500ms'" -c "UPDATE c SET n = 5 WHERE _recno = 2" 2>&1 | sed 's/^psql:[^ ]* //'
took=$((($(date +%s%N) - start) / 1000000))
[ "$took" -lt 2500 ] && echo "cancelled in time" || echo "cancelled after $took ms"
wait
run -c "SELECT n FROM c WHERE _recno = 2"
