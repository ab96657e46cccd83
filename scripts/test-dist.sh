#!/bin/sh
# The release tarball holds what a package build needs: it is made from the
# checkout, unpacked where no git history is, and the Debian package is
# built from it.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
tarball=$("$src/scripts/make-dist.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$tarball" -C "$work"
tree=$(ls -d "$work"/talvoro-*)
[ ! -e "$tree/.git" ]
"$tree/scripts/make-deb.sh" >/dev/null
ls "$tree"/build-deb/talvoro_*.deb >/dev/null
echo "release tarball: $(basename "$tarball") builds the Debian package"
