#!/bin/sh
# The first command in a fresh clone on a bare Debian 12 machine (no make,
# compiler or git yet): installs make and everything else the build, the
# tests and the server need (scripts/install-deps.sh), then runs make with
# the given targets and variables:
#
#   sh scripts/make.sh test          # as root, or as a user with sudo
#
# Once it has run, plain `make <target>` works as well.
set -e
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
exec make "$@"
