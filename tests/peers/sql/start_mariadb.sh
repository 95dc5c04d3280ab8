#!/bin/sh
# Starts a throw-away MariaDB server for tests: a new data directory under
# $TMPDIR, a free loopback port, its own socket, the general query log on,
# user "ruvo" with password "ruvo" owning database "ruvo". Run as root, the
# server runs as the "mysql" user. Prints, for eval:
#   export MARIADB_PORT=... MARIADB_LOG=... MARIADB_PID=... MARIADB_DIR=... MARIADB_SOCKET=...
# Stop it with: kill "$MARIADB_PID"; rm -rf "$MARIADB_DIR"
set -eu

dir=$(mktemp -d "${TMPDIR:-/tmp}/ruvo-mariadb-XXXXXX")
fail() {
  echo "start_mariadb: $*" >&2
  [ -f "$dir/error.log" ] && tail -n 20 "$dir/error.log" >&2
  rm -rf "$dir"
  exit 1
}
command -v mariadb-install-db >/dev/null 2>&1 || fail "mariadb-install-db not found (install mariadb-server)"
server=$(command -v mariadbd || echo /usr/sbin/mariadbd)
[ -x "$server" ] || fail "mariadbd not found (install mariadb-server)"

as_user=""
user_opt=""
if [ "$(id -u)" -eq 0 ]; then
  id mysql >/dev/null 2>&1 || fail "running as root and no mysql user to run the server as"
  chown mysql:mysql "$dir"
  as_user="runuser -u mysql --"
  user_opt="--user=mysql"
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

$as_user mariadb-install-db --no-defaults --auth-root-authentication-method=socket $user_opt \
  --datadir="$dir/data" --skip-test-db >"$dir/install.log" 2>&1 || fail "mariadb-install-db failed: $(tail -n 5 "$dir/install.log")"

pid=""
for attempt in 1 2 3 4 5; do
  port=$(free_port)
  $as_user "$server" --no-defaults $user_opt --datadir="$dir/data" --port="$port" --bind-address=127.0.0.1 \
    --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
    --general-log=1 --general-log-file="$dir/general.log" --skip-name-resolve \
    --innodb-buffer-pool-size=16M --innodb-log-file-size=8M --skip-log-bin </dev/null >/dev/null 2>&1 &
  # The child of runuser is the server; its pid file names it once it is up.
  waited=0
  while [ $waited -lt 600 ]; do
    if [ -S "$dir/mysqld.sock" ] && [ -s "$dir/mysqld.pid" ]; then
      pid=$(cat "$dir/mysqld.pid")
      break
    fi
    kill -0 $! 2>/dev/null || break
    sleep 0.1
    waited=$((waited + 1))
  done
  [ -n "$pid" ] && break
  kill $! 2>/dev/null || true
  wait $! 2>/dev/null || true
done
[ -n "$pid" ] || fail "mariadbd did not start"

client=$(command -v mariadb || command -v mysql)
$client --no-defaults -uroot --socket="$dir/mysqld.sock" <<SQL >"$dir/setup.log" 2>&1 || { kill "$pid"; fail "user set-up failed: $(cat "$dir/setup.log")"; }
CREATE DATABASE ruvo;
CREATE USER 'ruvo'@'127.0.0.1' IDENTIFIED BY 'ruvo';
CREATE USER 'ruvo'@'localhost' IDENTIFIED BY 'ruvo';
GRANT ALL ON ruvo.* TO 'ruvo'@'127.0.0.1';
GRANT ALL ON ruvo.* TO 'ruvo'@'localhost';
SQL

echo "export MARIADB_PORT=$port MARIADB_LOG=$dir/general.log MARIADB_PID=$pid MARIADB_DIR=$dir MARIADB_SOCKET=$dir/mysqld.sock"
