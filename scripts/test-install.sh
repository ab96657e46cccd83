#!/bin/sh
# Installs a build into a staging prefix (cmake --install with DESTDIR) and
# proves a C program can find and link the installed library the two usual
# ways: pkg-config, and a CMake project with find_package(talvoro). Both
# programs then run on a sample table, and the installed library's exports
# are checked against the installed header.
set -eu
build=$(cd "${1:-build}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work="$src/build-install"
rm -rf "$work"
mkdir -p "$work"
stage="$work/stage"
prefix=/opt/talvoro-test

DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >/dev/null
root="$stage$prefix"
libdir=$(cd "$root" && ls -d lib*/ | head -n 1)
libdir="$root/${libdir%/}"
for f in "$libdir/libtalvoro.so.1.0.0" "$libdir/libtalvoro.so.1" "$libdir/libtalvoro.so" \
         "$root/include/talvoro.h" "$root/bin/talvoro" "$root/bin/talvoro-db2host" \
         "$libdir/talvoro/libtalvoro_sqlite.so" "$libdir/pkgconfig/talvoro.pc" \
         "$libdir/cmake/talvoro/talvoroConfig.cmake" "$libdir/cmake/talvoro/talvoroConfigVersion.cmake" \
         "$root/share/man/man1/talvoro.1" "$root/share/man/man1/talvoro-db2host.1" \
         "$root/share/man/man3/talvoro.3" "$root/share/man/man5/talvoro-dbf.5" \
         "$root/share/man/man5/talvoro-profile.5" "$root/share/man/man7/talvoro-sqlite.7" \
         "$root/share/man/man7/talvoro_fdw.7"; do
  [ -e "$f" ] || { echo "not installed: ${f#$stage}"; exit 1; }
done
soname=$(objdump -p "$libdir/libtalvoro.so.1.0.0" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libtalvoro.so.1" ] || { echo "SONAME is '$soname', not libtalvoro.so.1"; exit 1; }
"$src/tests/check_exports.sh" "$libdir/libtalvoro.so.1.0.0" "$root/include/talvoro.h"
for page in "$root"/share/man/man*/*; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>&1 >/dev/null) || { echo "man -l $page failed"; exit 1; }
  [ -z "$out" ] || { echo "man -l ${page#$stage}: $out"; exit 1; }
done

# Both the .pc file and the CMake package find their prefix from where they
# are, so the staging copy works as installed.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -Wall -Werror -o "$work/walk-pkgconfig" "$src/examples/walk.c" $(pkg-config --cflags --libs talvoro)

mkdir -p "$work/consumer"
cat > "$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(walk C)
find_package(talvoro 1 REQUIRED)
add_executable(walk walk.c)
target_link_libraries(walk PRIVATE talvoro::talvoro)
CMAKE
cp "$src/examples/walk.c" "$work/consumer/"
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$root" >/dev/null
cmake --build "$work/consumer/build" >/dev/null

cd "$work"
export LD_LIBRARY_PATH="$libdir"
mkdir a b
(cd a && ../walk-pkgconfig SAMPLE.DBF) > a.out
(cd b && ../consumer/build/walk SAMPLE.DBF) > b.out
grep -q "Grace Hopper" a.out || { echo "walk (pkg-config) printed:"; cat a.out; exit 1; }
cmp a.out b.out || { echo "the two builds of walk differ"; exit 1; }
"$root/bin/talvoro" list a/SAMPLE.DBF --csv | grep -q "Ada Lovelace"
if command -v sqlite3 >/dev/null; then
  n=$(sqlite3 :memory: ".load $libdir/talvoro/libtalvoro_sqlite" "SELECT count(*) FROM dbf('a/SAMPLE.DBF')")
  [ "$n" = 3 ] || { echo "the installed SQLite module counted '$n' records"; exit 1; }
fi
echo "install test: installed into a staging prefix; walk built with pkg-config and find_package, both ran"
