#!/bin/sh
# Makes the release tarball (also Debian's orig tarball) from a checkout:
# build-dist/talvoro_VERSION.orig.tar.gz, every tracked file under
# talvoro-VERSION/. `make deb` works in the unpacked tree too.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
[ -d "$src/.git" ] || { echo "make dist: $src is not a git checkout (the tarball is made from one)" >&2; exit 1; }
version=$(sed -n '1s/.*(\(.*\)-[^-]*).*/\1/p; 1s/.*(\([^-]*\)).*/\1/p' "$src/debian/changelog" | head -n 1)
out="$src/build-dist"
rm -rf "$out"
mkdir -p "$out"
(cd "$src" && git ls-files -z --cached | xargs -0 tar --transform "s,^,talvoro-$version/," -czf "$out/talvoro_$version.orig.tar.gz")
echo "$out/talvoro_$version.orig.tar.gz"
