#!/usr/bin/env bash
# Installs every Debian package that building, testing and running ruvo needs,
# the peer servers and tools that tests and benchmarks start included.
# Idempotent: packages already present are skipped by apt.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git python3 nodejs
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev googletest libbenchmark-dev afl++
  # foundation libraries
  libsimdjson-dev libyaml-dev libre2-dev libboost-stacktrace-dev libboost-dev
  libssl-dev zlib1g-dev libzstd-dev libbrotli-dev liblz4-dev libxxhash-dev
  libcrypt-dev libcurl4-openssl-dev libhowardhinnant-date-dev tzdata
  # benchmark comparisons
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  # peers and tools started by tests and benchmarks
  nginx-light tinyproxy microsocks wrk curl netcat-openbsd gzip brotli openssl procps util-linux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
