#!/bin/sh
# The package passes lintian without errors, installs with apt (which brings
# in what it declares it needs), and what it installed works: the tool lists a
# table, and a C program builds against it with pkg-config.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
deb=$(ls "$src"/build-deb/talvoro_*.deb | head -n 1)
pydeb=$(ls "$src"/build-deb/python3-talvoro_*.deb | head -n 1)
lintian --fail-on error "$deb" "$pydeb"
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --reinstall "$deb" "$pydeb" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -Wall -Werror -o "$work/walk" "$src/examples/walk.c" $(pkg-config --cflags --libs talvoro)
(cd "$work" && ./walk SAMPLE.DBF >/dev/null)
talvoro list "$work/SAMPLE.DBF" --csv | grep -q "Grace Hopper"
man -w talvoro >/dev/null && man -w 3 talvoro >/dev/null
# The Python package imports from Debian's Python, outside the source tree.
(cd "$work" && /usr/bin/python3 -c '
import talvoro
with talvoro.open("SAMPLE.DBF") as t:
    assert any(r["NAME"] == "Grace Hopper" for r in t), list(t)
    assert len(t.to_pandas()) > 0
')
# Leave the machine as it was: the checks above were the point.
DEBIAN_FRONTEND=noninteractive $SUDO apt-get remove -y -qq python3-talvoro talvoro >/dev/null
echo "package test: $(basename "$deb") and $(basename "$pydeb") pass lintian, install and work"
