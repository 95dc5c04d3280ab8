#!/usr/bin/env bash
# Benchmarks a route answered through the router and the JSON writer on the
# platform HTTP server against nginx returning the same bytes: wrk with 64
# connections asks route_bench_serve's GET /ok ({"ok":true}) and an nginx
# `return 200 '{"ok":true}'`, both pinned to the same cores (nginx with one
# worker process per core). The two are measured in interleaved rounds; the
# script prints each round, the medians, their ratio and the load average.
#
#   bench/route_bench.sh [build] [cores]      # defaults: build, 2
#
# ROUNDS (default 3), DURATION (default 10s) and WRK_THREADS (default 2)
# tune the runs. wrk runs on the cores after the servers' when the machine
# has them.
set -euo pipefail
build="${1:-build}"
cores="${2:-2}"
rounds="${ROUNDS:-3}"
duration="${DURATION:-10s}"
wrk_threads="${WRK_THREADS:-2}"
conns=64

server="$build/bench/servers/route_bench_serve"
for tool in wrk nginx taskset; do
  command -v "$tool" >/dev/null || { echo "route_bench: $tool is not installed" >&2; exit 1; }
done
[ -x "$server" ] || { echo "route_bench: $server is not built (ninja -C $build route_bench_serve)" >&2; exit 1; }

ncpu=$(nproc)
server_cpus="0-$((cores - 1))"
if [ "$ncpu" -gt "$cores" ]; then client_cpus="$cores-$((ncpu - 1))"; else client_cpus="0-$((ncpu - 1))"; fi

tmp=$(mktemp -d)
ours_pid=""
nginx_pid=""
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

taskset -c "$server_cpus" "$server" >"$tmp/ours.out" 2>"$tmp/ours.err" &
ours_pid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$tmp/ours.out" && break; sleep 0.05; done
ours_port=$(awk '/^listening on /{print $3}' "$tmp/ours.out")
[ -n "$ours_port" ] || { echo "route_bench: route_bench_serve did not start" >&2; cat "$tmp/ours.err" >&2; exit 1; }

nginx_port=$(free_port)
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $cores;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx; proxy_temp_path $tmp/nginx; fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx; scgi_temp_path $tmp/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /ok { default_type "application/json; charset=utf-8"; return 200 '{"ok":true}'; }
  }
}
CONF
taskset -c "$server_cpus" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$nginx_port),1)" 2>/dev/null && break
  sleep 0.05
done

ours_url="http://127.0.0.1:$ours_port/ok"
nginx_url="http://127.0.0.1:$nginx_port/ok"

. "$(dirname "$0")/wrk_rounds.sh"

echo "route_bench: $cores server cores ($server_cpus), wrk on $client_cpus, $conns connections, $rounds rounds of $duration"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "$client_cpus" wrk -t1 -c"$conns" -d2s "$ours_url" >/dev/null
taskset -c "$client_cpus" wrk -t1 -c"$conns" -d2s "$nginx_url" >/dev/null
pair_rounds "$rounds" ours "$ours_url" nginx "$nginx_url" "$tmp"
ours=$(median <"$tmp/ours.rps")
nginx=$(median <"$tmp/nginx.rps")
echo "route (router + JSON writer) median requests/s: $ours"
echo "nginx                        median requests/s: $nginx"
awk -v a="$ours" -v b="$nginx" 'BEGIN { if (b > 0) printf "ratio route/nginx: %.2f\n", a / b }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
