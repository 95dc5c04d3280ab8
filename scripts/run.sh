#!/bin/sh
# Runs a complete ruvo on one machine without building it (make run builds
# first): see scripts/run.py.
exec python3 "$(dirname "$0")/run.py" "$@"
