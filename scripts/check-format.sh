#!/bin/sh
# Checks that the C++ lines a change touches follow .clang-format: runs
# `git clang-format --diff` against the merge base of HEAD and main
# (FORMAT_BASE overrides main), so only what the branch changed is judged,
# never the rest of the tree. Prints the reformatting it wants and exits 1
# when there is any; fix it with: git clang-format "$(git merge-base HEAD main)"
set -eu
cd "$(dirname "$0")/.."
target=${FORMAT_BASE:-main}
if ! git rev-parse --verify -q "$target^{commit}" >/dev/null; then
  target=origin/main
fi
if ! base=$(git merge-base HEAD "$target" 2>/dev/null); then
  echo "check-format: no merge base with $target; nothing to check"
  exit 0
fi
out=$(git clang-format --diff "$base" -- '*.cpp' '*.h' 2>&1) || true
case "$out" in
  ""|"no modified files to format"|"clang-format did not modify any files")
    echo "check-format: the changed lines follow .clang-format"
    exit 0 ;;
esac
printf '%s\n' "$out"
echo "check-format: the changed lines above do not follow .clang-format" >&2
exit 1
