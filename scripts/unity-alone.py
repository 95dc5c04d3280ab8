#!/usr/bin/env python3
"""Prints the library files that must stay out of a unity build: for each
file-scope name (anonymous namespace, static, alias) that two or more
.cpp files of one package define, every file but the first. Its output is
the RUVO_UNITY_ALONE list of cmake/ruvo.cmake (files that define a macro
are kept alone by the build itself). Reads the sources with ctags.

    python3 scripts/unity-alone.py [ROOT]
"""
import collections
import json
import os
import subprocess
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
listed = subprocess.run(["git", "-C", root, "ls-files", "*.cpp"], capture_output=True, text=True, check=True)
files = [f for f in listed.stdout.split()
         if not f.endswith("_test.cpp") and not f.startswith(("tests/", "bench/"))]
packages = collections.defaultdict(list)
for f in files:
    packages[os.path.dirname(f)].append(f)

alone = set()
for package, sources in sorted(packages.items()):
    if len(sources) < 2:
        continue
    owners = collections.defaultdict(set)
    for f in sources:
        tags = subprocess.run(["ctags", "--output-format=json", "--fields=+sKzF", "--c++-kinds=+l-m",
                               "--extras=-q", "-o", "-", os.path.join(root, f)],
                              capture_output=True, text=True).stdout
        for line in tags.splitlines():
            try:
                tag = json.loads(line)
            except ValueError:
                continue
            kind, scope = tag.get("kind"), tag.get("scope", "")
            if kind in ("local", "parameter", "member", "enumerator", "namespace", "macro"):
                continue
            named_scope = [p for p in scope.split("::") if p and not p.startswith("__anon")]
            file_scoped = tag.get("file") is not None or "__anon" in scope or kind in ("typedef", "alias")
            if not file_scoped:
                continue
            kind = "function" if kind == "prototype" else kind
            owners[(kind, "::".join(named_scope + [tag.get("name", "")]))].add(f)
    for where in owners.values():
        if len(where) > 1:
            alone.update(sorted(where)[1:])

for f in sorted(alone):
    print(f)
