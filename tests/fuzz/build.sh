#!/usr/bin/env bash
# Builds each fuzz target (header_fuzz: header parsing; request_fuzz:
# request framing through the server over the in-memory pipe;
# packstream_fuzz: Bolt framing and PackStream decoding) twice into
# build-fuzz/ (or $FUZZ_BUILD), linked against AFL++'s driver
# (libAFLDriver.a):
#   afl/<target>   instrumented by AFL++'s g++ wrapper, with
#                  UndefinedBehaviorSanitizer, for afl-fuzz;
#   asan/<target>  plain g++ with AddressSanitizer and
#                  UndefinedBehaviorSanitizer, to replay what afl-fuzz
#                  found (afl-fuzz cannot drive an ASan build of the
#                  classic instrumentation here).
# Prints one line per target: the afl path, a space, the asan path.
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

targets=(header_fuzz request_fuzz packstream_fuzz)

# build <dir> <c++> <cc> <flags>
build() {
  local dir="$1" cxx="$2" cc="$3" flags="$4"
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" >/dev/null
  fi
  ninja -C "$dir" -j "${JOBS:-4}" framework_lib_briskhttp framework_lib_bolt >/dev/null
  # The server pulls in most of the framework's core: every static library
  # built so far, in one group so their order does not matter.
  mapfile -t libs < <(find "$dir/framework" -name 'lib*.a' | sort)
  for t in "${targets[@]}"; do
    "$cxx" -std=c++23 -O1 -g $flags -I"$root" -c "$root/tests/fuzz/$t.cpp" -o "$dir/$t.o"
    # The driver needs AFL++'s runtime; plain g++ links it here.
    g++ $flags "$dir/$t.o" -Wl,--start-group "${libs[@]}" -Wl,--end-group \
      "$driver" "$runtime" -lsimdjson -lboost_stacktrace_backtrace -lbacktrace -lre2 -lssl -lcrypto -lz \
      -lbrotlienc -lbrotlidec -ldl -lpthread -o "$dir/$t"
  done
}

build "$out/afl" "$afl_cxx" "$afl_cc" "-fsanitize=undefined -fno-sanitize-recover=undefined"
build "$out/asan" "$(command -v g++)" "$(command -v gcc)" "-fsanitize=address,undefined -fno-sanitize-recover=undefined"
for t in "${targets[@]}"; do
  echo "$out/afl/$t $out/asan/$t"
done
