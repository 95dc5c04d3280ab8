#!/usr/bin/env bash
# Builds the header-parsing fuzz target twice into build-fuzz/ (or
# $FUZZ_BUILD), both linked against AFL++'s driver (libAFLDriver.a):
#   afl/header_fuzz   instrumented by AFL++'s g++ wrapper, with
#                     UndefinedBehaviorSanitizer, for afl-fuzz;
#   asan/header_fuzz  plain g++ with AddressSanitizer and
#                     UndefinedBehaviorSanitizer, to replay what afl-fuzz
#                     found (afl-fuzz cannot drive an ASan build of the
#                     classic instrumentation here).
# Prints both paths.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${FUZZ_BUILD:-$root/build-fuzz}"
driver=/usr/lib/afl/libAFLDriver.a
runtime=/usr/lib/afl/afl-compiler-rt.o
[ -f "$driver" ] || { echo "fuzz: $driver missing (Debian package afl++)" >&2; exit 1; }
export AFL_QUIET=1

# afl-g++-fast (the GCC plugin) when it works with this g++, else the
# classic afl-g++ instrumentation (Debian 12's plugin refuses its own g++).
probe_dir="$(mktemp -d)"
trap 'rm -rf "$probe_dir"' EXIT
echo 'int main() { return 0; }' >"$probe_dir/t.cpp"
if command -v afl-g++-fast >/dev/null && afl-g++-fast -o "$probe_dir/t" "$probe_dir/t.cpp" >/dev/null 2>&1; then
  afl_cxx="$(command -v afl-g++-fast)"
  afl_cc="$(command -v afl-gcc-fast)"
else
  afl_cxx="$(command -v afl-g++)"
  afl_cc="$(command -v afl-gcc)"
fi

# build <dir> <c++> <cc> <flags>
build() {
  local dir="$1" cxx="$2" cc="$3" flags="$4"
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" >/dev/null
  fi
  ninja -C "$dir" -j "${JOBS:-4}" framework_lib_briskhttp framework_core_lang >/dev/null
  "$cxx" -std=c++23 -O1 -g $flags -I"$root" -c "$root/tests/fuzz/header_fuzz.cpp" -o "$dir/header_fuzz.o"
  # The driver needs AFL++'s runtime; plain g++ links it here.
  g++ $flags "$dir/header_fuzz.o" \
    "$dir/framework/lib/briskhttp/libframework_lib_briskhttp.a" "$dir/framework/core/lang/libframework_core_lang.a" \
    "$driver" "$runtime" -lsimdjson -lboost_stacktrace_backtrace -lbacktrace -ldl -lpthread \
    -o "$dir/header_fuzz"
}

build "$out/afl" "$afl_cxx" "$afl_cc" "-fsanitize=undefined -fno-sanitize-recover=undefined"
build "$out/asan" "$(command -v g++)" "$(command -v gcc)" "-fsanitize=address,undefined -fno-sanitize-recover=undefined"
echo "$out/afl/header_fuzz"
echo "$out/asan/header_fuzz"
