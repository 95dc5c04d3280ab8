#!/usr/bin/env bash
# Installs every Debian package that building, testing and running ruvo needs,
# the peer servers and tools that tests and benchmarks start included.
# Idempotent: packages already present are skipped by apt.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ lld cmake ninja-build ccache pkg-config git python3 nodejs
  # the style check of changed C++ lines (scripts/check-format.sh)
  clang-format
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev googletest libbenchmark-dev afl++
  # foundation libraries
  libsimdjson-dev libyaml-dev libre2-dev libboost-stacktrace-dev libboost-dev
  libssl-dev zlib1g-dev libzstd-dev libbrotli-dev liblz4-dev libxxhash-dev
  libcrypt-dev libcurl4-openssl-dev libhowardhinnant-date-dev tzdata libgmp-dev
  # HTTP/2 for the API and web servers
  libnghttp2-dev pkg-config
  # object-store listings (XML); SMB shares and the Samba server their tests start
  libpugixml-dev libsmbclient-dev samba
  # the local key-value store
  librocksdb-dev
  # compressed bitmaps of permission ids
  libroaring-dev
  # the Kafka queue backend (its tests run librdkafka's in-process mock cluster)
  librdkafka-dev
  # HTML parsing for the web tools; CommonMark parsing in their tests
  libgumbo-dev libcmark-gfm-dev libcmark-gfm-extensions-dev cmark-gfm
  # zip packages of the extension store (unzip reads them in its checks)
  libzip-dev unzip
  # BCP 47 language tags of the server's records
  libicu-dev
  # benchmark comparisons
  nlohmann-json3-dev rapidjson-dev libspdlog-dev libfmt-dev
  # peers and tools started by tests and benchmarks
  nginx-light tinyproxy microsocks wrk curl netcat-openbsd gzip brotli zstd openssl procps util-linux pebble
  nghttp2-client
  # the system table of types by file extension the file server falls back on
  media-types
  # the reference renderer of the Jinja-style prompt templates
  python3-jinja2
  # the websocket client the servers' checks talk to
  python3-websocket
  # the stand-in SMTP server of the mail tests
  python3-aiosmtpd
  # the SQL scanner's PostgreSQL driver, and the server its tests start
  libpq-dev postgresql
  # the SQL connectors' MySQL/MariaDB and SQL Server drivers, and the MariaDB server their tests start
  libmariadb-dev freetds-dev mariadb-server
  # the MongoDB connector's driver
  libmongoc-dev libbson-dev
  # the PDF renderer's headless browser, and the PDF tools its checks read with
  chromium poppler-utils
  # document text extraction: slide XML, images; the stand-in text-extraction server's tools and its fixtures
  libxml2-dev libvips-dev libvips-tools tesseract-ocr
  # the JPEG encoder of the face cut-outs
  libjpeg62-turbo-dev
  # covers of office files: soffice converts them to PDF (pdftoppm renders its first page)
  libreoffice-writer-nogui libreoffice-impress-nogui
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's nodejs comes without npm; a node that brings its own npm needs none.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "install-deps: missing packages: ${missing[*]}" >&2
      echo "install-deps: run this as root (sudo is not installed)" >&2
      exit 1
    fi
    SUDO=sudo
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The official npm LLM clients that check the stand-in LLM server's wire format,
# pinned in tests/peers/llm/package.json, installed under the build tree (its test
# installs them itself when they are missing, and is skipped when it cannot).
root="$(cd "$(dirname "$0")/.." && pwd)"
python3 "$root/tests/peers/llm/clients.py" --install "$root/${BUILD:-build}/npm/llm-clients" ||
  echo "install-deps: npm clients not installed; the stand-in client check installs them when it runs, and is skipped if it cannot"

# The stand-in object store (s3rver) for the disk queue's upload check, pinned in
# tests/peers/s3/package.json, installed under the build tree. When it is
# missing, the tests that start it fail under CI=true and are skipped elsewhere
# (the disk queue's probe check is skipped either way).
npm_peer() {  # peer folder under tests/peers, directory under build/npm
  local dir="$root/${BUILD:-build}/npm/$2"
  mkdir -p "$dir" && cp "$root/tests/peers/$1/package.json" "$dir/" &&
    (cd "$dir" && npm install --no-audit --no-fund --omit=dev >/dev/null)
}
npm_peer s3 s3rver || echo "install-deps: s3rver not installed; the object-store tests will fail under CI=true (skipped elsewhere)"

# The stand-in speech vendor's WebSocket server (ws), pinned in
# tests/peers/speech/package.json, installed under the build tree (when it is
# missing, the speech tests fail under CI=true and are skipped elsewhere).
npm_peer speech speech || echo "install-deps: ws not installed; the speech tests will fail under CI=true (skipped elsewhere)"

# The MCP server (server-everything) the MCP client's checks start over stdio,
# SSE and streamable HTTP, pinned in tests/peers/mcp/package.json, installed
# under the build tree. When it is missing, the tests that start it fail under
# CI=true and are skipped elsewhere (the MCP probe check is skipped either way).
npm_peer mcp mcp || echo "install-deps: server-everything not installed; the MCP tests will fail under CI=true (skipped elsewhere)"

# KaTeX for the formulas of PDF reports, pinned in tests/peers/katex/package.json
# and copied into config/katex, where the renderer links it from (without it
# formulas stay as text).
if npm_peer katex katex; then
  dist="$root/${BUILD:-build}/npm/katex/node_modules/katex/dist"
  mkdir -p "$root/config/katex/contrib"
  cp "$dist/katex.min.css" "$dist/katex.min.js" "$root/config/katex/"
  cp "$dist/contrib/auto-render.min.js" "$root/config/katex/contrib/"
  cp -r "$dist/fonts" "$root/config/katex/"
else
  echo "install-deps: katex not installed; formulas in PDF reports stay as text"
fi
