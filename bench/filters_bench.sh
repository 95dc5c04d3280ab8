#!/usr/bin/env bash
# Benchmarks the cost of the security filters: one framework_serve with
# `web.security.enabled`, wrk with 64 connections asking, in interleaved
# rounds, GET /_test/perm/a with a bearer token (login, permission and
# access-log filters) and GET /_test/open (access log only). Prints each
# round, the medians, their ratio and the load average.
#
#   bench/filters_bench.sh [build] [cores]      # defaults: build, 2
#
# ROUNDS (default 3), DURATION (default 10s) and WRK_THREADS (default 2)
# tune the runs. wrk runs on the cores after the server's when the machine
# has them.
set -euo pipefail
build="${1:-build}"
cores="${2:-2}"
rounds="${ROUNDS:-3}"
duration="${DURATION:-10s}"
wrk_threads="${WRK_THREADS:-2}"
conns=64

server="$build/tests/probes/framework_serve"
for tool in wrk taskset curl python3; do
  command -v "$tool" >/dev/null || { echo "filters_bench: $tool is not installed" >&2; exit 1; }
done
[ -x "$server" ] || { echo "filters_bench: $server is not built (ninja -C $build framework_serve)" >&2; exit 1; }

ncpu=$(nproc)
server_cpus="0-$((cores - 1))"
if [ "$ncpu" -gt "$cores" ]; then client_cpus="$cores-$((ncpu - 1))"; else client_cpus="0-$((ncpu - 1))"; fi

tmp=$(mktemp -d)
serve_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

printf 'web:\n  enabled: true\n  security:\n    enabled: true\n' >"$tmp/ruvo.yml"
(cd "$tmp" && exec taskset -c "$server_cpus" "$OLDPWD/$server" --config ruvo.yml --data "$tmp/data" \
  --grant bench=generic#test:a/read >"$tmp/serve.out" 2>"$tmp/serve.err") &
serve_pid=$!
for _ in $(seq 200); do grep -q '^web listening on ' "$tmp/serve.out" && break; sleep 0.05; done
port=$(awk '/^web listening on /{print $4}' "$tmp/serve.out")
[ -n "$port" ] || { echo "filters_bench: framework_serve did not start" >&2; tail -20 "$tmp/serve.err" >&2; exit 1; }

base="http://127.0.0.1:$port"
token=$(curl -s -X POST "$base/_test/login" \
  -d '{"provider":"bench","login":"b","userid":"b1","roles":["bench"]}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base/_test/perm/a")
[ "$status" = 200 ] || { echo "filters_bench: the token is refused on /_test/perm/a ($status)" >&2; exit 1; }

. "$(dirname "$0")/wrk_rounds.sh"

echo "filters_bench: $cores server cores ($server_cpus), wrk on $client_cpus, $conns connections, $rounds rounds of $duration"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "$client_cpus" wrk -t1 -c"$conns" -d2s -H "Authorization: Bearer $token" "$base/_test/perm/a" >/dev/null
taskset -c "$client_cpus" wrk -t1 -c"$conns" -d2s "$base/_test/open" >/dev/null
pair_rounds "$rounds" perm "$base/_test/perm/a" open "$base/_test/open" "$tmp" -H "Authorization: Bearer $token"
perm=$(median <"$tmp/perm.rps")
open=$(median <"$tmp/open.rps")
echo "filtered (login + permission + access log) median requests/s: $perm"
echo "open     (access log)                      median requests/s: $open"
awk -v a="$perm" -v b="$open" 'BEGIN { if (b > 0) printf "ratio filtered/open: %.2f\n", a / b }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
