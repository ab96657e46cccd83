#!/bin/sh
# The package passes lintian without errors, installs with apt (which brings
# in what it declares it needs), and what it installed works: the tool lists a
# table, and a C program builds against it with pkg-config.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
deb=$(ls "$src"/build-deb/talvoro_*.deb | head -n 1)
lintian --fail-on error "$deb"
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --reinstall "$deb" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -Wall -Werror -o "$work/walk" "$src/examples/walk.c" $(pkg-config --cflags --libs talvoro)
(cd "$work" && ./walk SAMPLE.DBF >/dev/null)
talvoro list "$work/SAMPLE.DBF" --csv | grep -q "Grace Hopper"
man -w talvoro >/dev/null && man -w 3 talvoro >/dev/null
# Leave the machine as it was: the checks above were the point.
DEBIAN_FRONTEND=noninteractive $SUDO apt-get remove -y -qq talvoro >/dev/null
echo "package test: $(basename "$deb") passes lintian, installs and works"
