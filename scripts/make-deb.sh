#!/bin/sh
# Builds the Debian package from a copy of the tracked sources (so that the
# build never writes beside the checkout) and leaves talvoro_*.deb in
# build-deb/. Works in a git checkout and in an unpacked release tarball
# (make dist).
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
out="$src/build-deb"
version=$(sed -n '1s/.*(\(.*\)).*/\1/p' "$src/debian/changelog")
rm -rf "$out"
mkdir -p "$out/talvoro-$version"
if [ -d "$src/.git" ]; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - ) |
    tar -xf - -C "$out/talvoro-$version"
else
  # An unpacked release tarball: every file but build trees.
  (cd "$src" && find . -mindepth 1 -maxdepth 1 ! -name 'build*' -print0 | xargs -0 tar -cf - ) |
    tar -xf - -C "$out/talvoro-$version"
fi
cd "$out/talvoro-$version"
dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1 || { tail -40 "$out/build.log"; exit 1; }
ls "$out"/*.deb
