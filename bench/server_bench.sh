#!/usr/bin/env bash
# Benchmarks the briskhttp server against nginx, side by side in one run:
# wrk with 64 connections asks brisk_serve's /hello and an nginx answering
# `return 200 "hello"`, both pinned to the same CPUs (nginx with one worker
# process per CPU), in interleaved rounds whose first side alternates. Prints
# each round, the medians, their ratio and the load average.
#
#   bench/server_bench.sh [build] [server-cpus] [wrk-cpus]
#
# The CPU lists are taskset lists ("2-3", "0,4"). By default the servers get
# the first 2 CPUs this script may run on and wrk the rest (all of them when
# there are no more than 2). ROUNDS (default 3), DURATION (default 10s) and
# WRK_THREADS (default 2) tune the runs.
set -euo pipefail
build="${1:-build}"
rounds="${ROUNDS:-3}"
duration="${DURATION:-10s}"
wrk_threads="${WRK_THREADS:-2}"
conns=64

. "$(dirname "$0")/wrk_rounds.sh"

allowed=$(allowed_cpus)
IFS=, read -r -a cpu_ids <<<"$allowed"
if [ "${#cpu_ids[@]}" -gt 2 ]; then
  default_server="${cpu_ids[0]},${cpu_ids[1]}"
  default_client=$(IFS=,; echo "${cpu_ids[*]:2}")
else
  default_server="$allowed"
  default_client="$allowed"
fi
server_cpus="${2:-$default_server}"
client_cpus="${3:-$default_client}"
cores=$(cpu_count "$server_cpus")

probe="$build/tests/probes/brisk_serve"
for tool in wrk nginx taskset; do
  command -v "$tool" >/dev/null || { echo "server_bench: $tool is not installed" >&2; exit 1; }
done
[ -x "$probe" ] || { echo "server_bench: $probe is not built (ninja -C $build brisk_serve)" >&2; exit 1; }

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

brisk_url="http://127.0.0.1:$brisk_port/hello"
nginx_url="http://127.0.0.1:$nginx_port/hello"

echo "server_bench: $cores server CPUs ($server_cpus), wrk on $client_cpus, $conns connections, $rounds rounds of $duration"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# A short warm-up of both, then the measured rounds.
taskset -c "$client_cpus" wrk -t1 -c"$conns" -d2s "$brisk_url" >/dev/null
taskset -c "$client_cpus" wrk -t1 -c"$conns" -d2s "$nginx_url" >/dev/null
pair_rounds "$rounds" brisk "$brisk_url" nginx "$nginx_url" "$tmp"
brisk=$(median <"$tmp/brisk.rps")
nginx=$(median <"$tmp/nginx.rps")
echo "brisk_serve  median requests/s: $brisk"
echo "nginx        median requests/s: $nginx"
awk -v a="$brisk" -v b="$nginx" 'BEGIN { if (b > 0) printf "ratio brisk/nginx: %.2f\n", a / b }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
