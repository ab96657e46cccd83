#!/bin/sh
# Runs a test binary as an unprivileged user when we are root, so that
# permission checks really run (root may write any file).
set -eu
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
  exec "$@"
fi
as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
if ! $as_nobody test -x "$1"; then
  # CTest counts exit status 77 as skipped (SKIP_RETURN_CODE), not passed.
  echo "skipped: $1 is not reachable for an unprivileged user"
  exit 77
fi
export TMPDIR=/tmp
exec $as_nobody "$@"
