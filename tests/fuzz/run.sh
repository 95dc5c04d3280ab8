#!/usr/bin/env bash
# Fuzzes header parsing, request framing and PackStream, ${FUZZ_SECONDS:-60} seconds
# each: builds the targets (build.sh), runs afl-fuzz on each UBSan build
# from its seeds (seeds-<target>/, else seeds/), then replays every input afl-fuzz kept (queue,
# crashes, hangs) through the ASan build. Fails on a crash, a hang or a
# sanitizer report.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mapfile -t targets < <(bash "$here/build.sh" | tail -3)
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
for pair in "${targets[@]}"; do
  read -r afl_target asan_target <<<"$pair"
  name="$(basename "$afl_target")"
  # Arguments, when given, name the targets to run.
  if [ "$#" -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  work="$(dirname "$(dirname "$afl_target")")/out-$name"
  seeds="$here/seeds"
  [ -d "$here/seeds-$name" ] && seeds="$here/seeds-$name"
  rm -rf "$work"
  # The request target runs one input per process, read from a file: in
  # afl's persistent loop its first input already stalls.
  input=()
  [ "$name" = request_fuzz ] && input=(@@)
  if ! afl-fuzz -V "${FUZZ_SECONDS:-60}" -m none -t 2000 -i "$seeds" -o "$work" -- "$afl_target" "${input[@]}" >"$work.log" 2>&1; then
    tail -30 "$work.log" >&2
    exit 1
  fi
  stats="$work/default/fuzzer_stats"
  echo "fuzz $name: $(awk '/execs_done/ {print $3}' "$stats") executions in $(awk '/run_time/ {print $3}' "$stats") s, $(awk '/corpus_count/ {print $3}' "$stats") inputs kept"
  found=$(find "$work/default/crashes" "$work/default/hangs" -name 'id:*' 2>/dev/null | wc -l)
  if [ "$found" -ne 0 ]; then
    echo "fuzz $name: $found crashing or hanging inputs in $work/default" >&2
    exit 1
  fi
  find "$work/default/queue" -name 'id:*' -print0 |
    ASAN_OPTIONS="abort_on_error=1:detect_leaks=1" xargs -0 -n 200 "$asan_target" >"$work.replay.log" 2>&1 || {
    tail -40 "$work.replay.log" >&2
    echo "fuzz $name: the ASan replay failed" >&2
    exit 1
  }
  echo "fuzz $name: ASan replay of the kept inputs clean"
done
