#!/usr/bin/env bash
# Prints what a clean build costs, to check changes against CI's budget:
# wall time and CPU-seconds (user + sys) of a clean configure + build,
# lines of C++, CPU-seconds per 1,000 lines, and the ten costliest steps.
#
#   scripts/build-cost.sh [-j JOBS] [--tsan|--tsan-all] [-D NAME=VALUE]... [--keep] [BUILD_DIR]
#
# Builds in BUILD_DIR (default: a new temporary directory, removed after
# unless --keep) with ccache disabled; --tsan builds the ThreadSanitizer
# tree's tsan_core_tests as `make tsan` does, --tsan-all its tsan_tests as
# `make tsan-all` does; -D passes a cache setting to CMake (-D
# RUVO_UNITY_BATCH=8: libraries in unity files). For figures comparable with CI's
# 2 cores, run it as `taskset -c 0,1 scripts/build-cost.sh -j 2`.
set -euo pipefail

# Compiler launcher mode: run one compile or link step and log its CPU time.
if [ "${1:-}" = "--step" ]; then
  log=$2
  shift 2
  out=""
  prev=""
  for a in "$@"; do
    [ "$prev" = "-o" ] && out=$a
    prev=$a
  done
  rc=0
  t="$log.$$"
  TIMEFORMAT='%U %S'
  { time "$@" 2>&3; } 3>&2 2>"$t" || rc=$?
  read -r u s <"$t"
  rm -f "$t"
  cpu=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
  echo "$cpu $out" >>"$log"
  exit $rc
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
self="$root/scripts/build-cost.sh"
jobs=$(nproc)
tsan=OFF
target=all
keep=0
defines=()
dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --tsan) tsan=ON; target=tsan_core_tests; shift ;;
    --tsan-all) tsan=ON; target=tsan_tests; shift ;;
    -D) defines+=("-D$2"); shift 2 ;;
    -D*) defines+=("$1"); shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    -*) echo "build-cost: unknown option $1" >&2; exit 2 ;;
    *) dir=$1; shift ;;
  esac
done
if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/ruvo-build-cost.XXXXXX")
  [ $keep -eq 1 ] || trap 'rm -rf "$dir"' EXIT
else
  rm -rf "$dir"
  mkdir -p "$dir"
fi
steps="$dir/steps.log"

export CCACHE_DISABLE=1
TIMEFORMAT='%R %U %S'
{ time cmake -S "$root" -B "$dir" -G Ninja -DRUVO_TSAN=$tsan "${defines[@]}" \
    "-DCMAKE_CXX_COMPILER_LAUNCHER=$self;--step;$steps" \
    "-DCMAKE_CXX_LINKER_LAUNCHER=$self;--step;$steps" >"$dir/configure.out" 2>&1; } 2>"$dir/configure.time"
: >"$steps"
{ time ninja -C "$dir" -j "$jobs" "$target" >"$dir/build.out" 2>&1; } 2>"$dir/build.time" || {
  tail -n 30 "$dir/build.out" >&2
  echo "build-cost: build failed (log: $dir/build.out)" >&2
  exit 1
}

if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  lines=$(git -C "$root" ls-files -z '*.h' '*.cpp' | (cd "$root" && xargs -0 cat) | wc -l)
else
  lines=$(cd "$root" && find . -path ./build\* -prune -o \( -name '*.h' -o -name '*.cpp' \) -print0 | xargs -0 cat | wc -l)
fi

read -r cwall cuser csys <"$dir/configure.time"
read -r wall user sys <"$dir/build.time"
awk -v wall="$wall" -v user="$user" -v sys="$sys" -v cwall="$cwall" -v lines="$lines" \
    -v jobs="$jobs" -v tree="$([ $tsan = ON ] && echo "ThreadSanitizer ($target)" || echo main)" '
  { cpu[NR] = $1; out[NR] = $2; total += $1
    if ($2 ~ /_test\.dir|\/tests\/probes\//) test += $1
    if ($2 !~ /\.o$/) links++ }
  END {
    build = user + sys
    printf "tree:            %s, -j %d, ccache off\n", tree, jobs
    printf "configure:       %.1f s wall\n", cwall
    printf "build:           %.1f s wall, %.1f CPU-s (user+sys), %d steps (%d links)\n", wall, build, NR, links
    printf "test code:       %.1f CPU-s of %.1f in logged steps (%.0f%%)\n", test, total, total ? 100 * test / total : 0
    printf "lines of C++:    %d (.h and .cpp)\n", lines
    printf "CPU-s per 1,000: %.2f\n", lines ? build * 1000 / lines : 0
    print "costliest steps (CPU-s):"
    n = NR
    for (i = 1; i <= n; i++) idx[i] = i
    for (i = 1; i <= 10 && i <= n; i++) {
      best = i
      for (j = i + 1; j <= n; j++) if (cpu[idx[j]] > cpu[idx[best]]) best = j
      t = idx[i]; idx[i] = idx[best]; idx[best] = t
      printf "  %6.1f  %s\n", cpu[idx[i]], out[idx[i]]
    }
  }' "$steps"
