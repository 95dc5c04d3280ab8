#!/usr/bin/env bash
# Benchmarks the briskhttp server against nginx, side by side in one run:
# wrk with 64 connections asks brisk_serve's /hello and an nginx answering
# `return 200 "hello"`, both pinned to the same cores (nginx with one worker
# process per core), and prints the requests per second of both and their
# ratio.
#
#   bench/server_bench.sh [build] [cores]      # defaults: build, 2
#
# DURATION (default 10s) and WRK_THREADS (default 2) tune the runs. wrk runs
# on the cores after the servers' when the machine has them.
set -euo pipefail
build="${1:-build}"
cores="${2:-2}"
duration="${DURATION:-10s}"
wrk_threads="${WRK_THREADS:-2}"
conns=64

probe="$build/tests/probes/brisk_serve"
for tool in wrk nginx taskset; do
  command -v "$tool" >/dev/null || { echo "server_bench: $tool is not installed" >&2; exit 1; }
done
[ -x "$probe" ] || { echo "server_bench: $probe is not built (ninja -C $build brisk_serve)" >&2; exit 1; }

ncpu=$(nproc)
server_cpus="0-$((cores - 1))"
if [ "$ncpu" -gt "$cores" ]; then client_cpus="$cores-$((ncpu - 1))"; else client_cpus="0-$((ncpu - 1))"; fi

tmp=$(mktemp -d)
brisk_pid=""
nginx_pid=""
cleanup() {
  [ -n "$brisk_pid" ] && kill "$brisk_pid" 2>/dev/null && wait "$brisk_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# brisk_serve prints its port once it accepts connections.
taskset -c "$server_cpus" "$probe" >"$tmp/brisk.out" 2>"$tmp/brisk.err" &
brisk_pid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$tmp/brisk.out" && break; sleep 0.05; done
brisk_port=$(awk '/^listening on /{print $3}' "$tmp/brisk.out")
[ -n "$brisk_port" ] || { echo "server_bench: brisk_serve did not start" >&2; cat "$tmp/brisk.err" >&2; exit 1; }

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
    location = /hello { return 200 "hello"; }
  }
}
CONF
taskset -c "$server_cpus" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$nginx_port),1)" 2>/dev/null && break
  sleep 0.05
done

rps() {  # url -> requests/s
  taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$conns" -d"$duration" "$1" | awk '/^Requests\/sec:/{print $2}'
}

echo "server_bench: $cores server cores ($server_cpus), wrk on $client_cpus, $conns connections, $duration each"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# A short warm-up of both, then the measured runs.
taskset -c "$client_cpus" wrk -t1 -c"$conns" -d2s "http://127.0.0.1:$brisk_port/hello" >/dev/null
taskset -c "$client_cpus" wrk -t1 -c"$conns" -d2s "http://127.0.0.1:$nginx_port/hello" >/dev/null
brisk=$(rps "http://127.0.0.1:$brisk_port/hello")
nginx=$(rps "http://127.0.0.1:$nginx_port/hello")
echo "brisk_serve  requests/s: $brisk"
echo "nginx        requests/s: $nginx"
awk -v a="$brisk" -v b="$nginx" 'BEGIN { if (b > 0) printf "ratio brisk/nginx: %.2f\n", a / b }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
