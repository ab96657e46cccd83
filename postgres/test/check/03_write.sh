# What the writes left, read by the talvoro tool and by dbfread.
tool=$1 dir=$2
echo "--- talvoro list --deleted"
"$tool" list --deleted "$dir/writes.dbf"
echo "--- dbfread"
/usr/bin/python3 - "$dir/writes.dbf" <<'PY'
import sys
from dbfread import DBF
for r in DBF(sys.argv[1], load=True, encoding="cp1252", char_decode_errors="strict").records:
    print(dict(r))
PY
