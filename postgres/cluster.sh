# A throwaway PostgreSQL cluster with talvoro_fdw installed, for the tests
# and the demo. Source it, then:
#   cluster_start WORK MODULE LIBTALVORO   initdb into WORK/cluster as an
#       unprivileged user, the extension's files in place, the server
#       listening on a Unix socket in WORK only; returns 77 when no server is
#       installed or its extension directory cannot be written (as root it can)
#   cluster_psql ARGS...                     psql on that cluster as its superuser
#   cluster_stop                             stops the server and takes the
#       extension's files away again, putting back any that were installed
#       (WORK is the caller's)
# The module and the library are copied into WORK/lib, where the server's
# user can read them whatever the permissions of the build tree.
cluster_bindir=$(pg_config --bindir 2>/dev/null || true)
cluster_sharedir=$(pg_config --sharedir 2>/dev/null || true)
cluster_source=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cluster_port=54329

cluster_start() {
  cluster_work=$1
  local module=$2 library=$3
  if [ -z "$cluster_bindir" ] || [ ! -x "$cluster_bindir/initdb" ] || [ ! -w "$cluster_sharedir/extension" ]; then
    return 77
  fi
  cluster_user=postgres
  id -u "$cluster_user" >/dev/null 2>&1 || cluster_user=nobody
  mkdir -p "$cluster_work/lib"
  chmod 755 "$cluster_work"
  cp "$module" "$cluster_work/lib/talvoro_fdw.so"
  cp -P "$(dirname "$library")"/libtalvoro.so* "$cluster_work/lib/"
  # An installed extension's files are put back at the end.
  mkdir -p "$cluster_work/saved"
  cp -p "$cluster_sharedir/extension/talvoro_fdw.control" "$cluster_sharedir/extension/talvoro_fdw--1.0.sql" \
    "$cluster_work/saved/" 2>/dev/null || true
  sed "s|^module_pathname.*|module_pathname = '$cluster_work/lib/talvoro_fdw'|" \
    "$cluster_source/talvoro_fdw.control" >"$cluster_sharedir/extension/talvoro_fdw.control"
  cp "$cluster_source/talvoro_fdw--1.0.sql" "$cluster_sharedir/extension/"
  chown -R "$cluster_user" "$cluster_work"
  runuser -u "$cluster_user" -- "$cluster_bindir/initdb" -D "$cluster_work/cluster" -E UTF8 --locale=C -A trust \
    -U postgres >"$cluster_work/initdb.log" 2>&1 || { cat "$cluster_work/initdb.log"; return 1; }
  runuser -u "$cluster_user" -- "$cluster_bindir/pg_ctl" -D "$cluster_work/cluster" -l "$cluster_work/server.log" -w \
    -o "-k $cluster_work -c listen_addresses='' -p $cluster_port" start >/dev/null ||
    { cat "$cluster_work/server.log"; return 1; }
  export PGHOST=$cluster_work PGPORT=$cluster_port PGUSER=postgres
}

cluster_psql() {
  runuser -u "$cluster_user" -- psql -X -q -v ON_ERROR_STOP=0 "$@"
}

cluster_stop() {
  [ -n "${cluster_work:-}" ] || return 0
  runuser -u "$cluster_user" -- "$cluster_bindir/pg_ctl" -D "$cluster_work/cluster" -m immediate stop \
    >/dev/null 2>&1 || true
  rm -f "$cluster_sharedir/extension/talvoro_fdw.control" "$cluster_sharedir/extension/talvoro_fdw--1.0.sql"
  cp -p "$cluster_work/saved"/* "$cluster_sharedir/extension/" 2>/dev/null || true
}
