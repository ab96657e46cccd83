#!/bin/bash
# The shared library exports exactly the functions the header declares, each
# with the TALVORO_1.0 symbol version.
set -eu
lib=$1
header=$2
want=$(grep -o '^TALVORO_EXPORT [^(]*(' "$header" | sed 's/($//; s/.*[ *]//' | sort)
syms=$(nm -D --defined-only --with-symbol-versions "$lib" | awk '$2 ~ /^[TtWiDdBbVv]$/ {print $3}')
have=$(echo "$syms" | sed 's/@.*//' | grep -v '^TALVORO_1.0$' | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from the header (< header, > library):"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
unversioned=$(echo "$syms" | grep -v '@@TALVORO_1.0$' | grep -v '^TALVORO_1.0' || true)
if [ -n "$unversioned" ]; then
  echo "symbols without the TALVORO_1.0 version: $unversioned"
  exit 1
fi
echo "$(echo "$want" | wc -l) exports, all versioned TALVORO_1.0"
