#!/usr/bin/env bash
# Runs every built benchmark in <build>/bench (default: build). Extra
# arguments are passed to each benchmark binary.
set -euo pipefail
build="${1:-build}"
shift || true
found=0
for b in "$build"/bench/*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  case "$(basename "$b")" in client_bench|elastic_bench) [ -x /usr/sbin/nginx ] || { echo "== $(basename "$b") skipped: it needs nginx (nginx-light)"; continue; } ;; esac
  found=1
  echo "== $(basename "$b")"
  "$b" "$@"
done
echo "== server_bench" && "$(dirname "$0")/server_bench.sh" "$build"
echo "== route_bench" && "$(dirname "$0")/route_bench.sh" "$build"
echo "== filters_bench" && "$(dirname "$0")/filters_bench.sh" "$build"
echo "== bulk_indexing_bench" && "$(dirname "$0")/bulk_indexing_bench.sh" "$build"
echo "== search_bench" && "$(dirname "$0")/search_bench.sh" "$build"
echo "== search_engine_bench" && python3 "$(dirname "$0")/search_engine_bench.py" "$build"
echo "== ingest_bench" && "$(dirname "$0")/ingest_bench.sh" "$build"
echo "== console_bench" && node "$(dirname "$0")/console_bench.mjs" "$build"
if [ "$found" -eq 0 ]; then
  echo "run.sh: no benchmarks in $build/bench (build them with: ninja -C $build ruvo_benchmarks)" >&2
  exit 1
fi
