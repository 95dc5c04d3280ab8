#!/bin/sh
# Starts a throw-away PostgreSQL server for tests: a new cluster under
# $TMPDIR, a free loopback port, its socket in that directory, every
# statement logged, user "ruvo" with password "ruvo" owning database "ruvo".
# Run as root, the server runs as the "postgres" user. Prints, for eval:
#   export POSTGRES_PORT=... POSTGRES_LOG=... POSTGRES_PID=... POSTGRES_DIR=...
# Stop it with: kill "$POSTGRES_PID"; rm -rf "$POSTGRES_DIR"
set -eu

dir=$(mktemp -d "${TMPDIR:-/tmp}/ruvo-postgres-XXXXXX")
fail() {
  echo "start_postgres: $*" >&2
  [ -f "$dir/server.log" ] && tail -n 20 "$dir/server.log" >&2
  rm -rf "$dir"
  exit 1
}
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$bin" ] && [ -x "$bin/initdb" ] || fail "PostgreSQL server binaries not found (install postgresql)"

as_user=""
printf 'ruvo\n' >"$dir/pw"
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || fail "running as root and no postgres user to run the server as"
  chown postgres:postgres "$dir" "$dir/pw"
  as_user="runuser -u postgres --"
fi
cd "$dir"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

$as_user "$bin/initdb" -D "$dir/data" -U ruvo --pwfile="$dir/pw" -A scram-sha-256 -E UTF8 --locale=C --no-sync \
  >"$dir/initdb.log" 2>&1 || fail "initdb failed: $(tail -n 5 "$dir/initdb.log")"

started=""
for attempt in 1 2 3 4 5; do
  port=$(free_port)
  if $as_user "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
       -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c log_statement=all -c fsync=off" start \
       >"$dir/pg_ctl.log" 2>&1; then
    started=1
    break
  fi
done
[ -n "$started" ] || fail "pg_ctl start failed: $(cat "$dir/pg_ctl.log")"
pid=$(head -n 1 "$dir/data/postmaster.pid")
PGPASSWORD=ruvo "$bin/psql" -h 127.0.0.1 -p "$port" -U ruvo -d postgres -v ON_ERROR_STOP=1 -q \
  -c "CREATE DATABASE ruvo" >"$dir/setup.log" 2>&1 || { kill "$pid"; fail "database set-up failed: $(cat "$dir/setup.log")"; }

echo "export POSTGRES_PORT=$port POSTGRES_LOG=$dir/server.log POSTGRES_PID=$pid POSTGRES_DIR=$dir"
