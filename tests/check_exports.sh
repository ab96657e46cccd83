#!/bin/bash
# The shared library exports exactly the functions the header declares, each
# with a TALVORO_1.x symbol version: TALVORO_1.0 for the original set, later
# nodes for the functions added since (marked "Since 1.N" in the header).
set -eu
lib=$1
header=$2
want=$(grep -o '^TALVORO_EXPORT [^(]*(' "$header" | sed 's/($//; s/.*[ *]//' | sort)
syms=$(nm -D --defined-only --with-symbol-versions "$lib" | awk '$2 ~ /^[TtWiDdBbVv]$/ {print $3}')
have=$(echo "$syms" | sed 's/@.*//' | grep -v '^TALVORO_1\.[0-9]*$' | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from the header (< header, > library):"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
unversioned=$(echo "$syms" | grep -v '@@TALVORO_1\.[0-9]*$' | grep -v '^TALVORO_1\.[0-9]*$' || true)
if [ -n "$unversioned" ]; then
  echo "symbols without a TALVORO_1.x version: $unversioned"
  exit 1
fi
# A function marked "Since 1.N" in the header carries exactly TALVORO_1.N.
since=$(awk '/Since 1\.[0-9]+/ {match($0, /Since 1\.[0-9]+/); v = substr($0, RSTART + 8, RLENGTH - 8)}
             /^TALVORO_EXPORT/ && v != "" {sub(/\(.*/, ""); n = split($0, w, /[ *]+/); print w[n] "@@TALVORO_1." v; v = ""}' "$header")
for s in $since; do
  echo "$syms" | grep -qx "$s" || { echo "$s: not exported with that version"; exit 1; }
done
echo "$(echo "$want" | wc -l) exports, all versioned TALVORO_1.x"
