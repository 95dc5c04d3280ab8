#!/usr/bin/env python3
"""Prints the library files that must stay out of a unity build: for each
name at namespace scope (a type, constant, alias, or a function with
internal linkage) that two or more .cpp files of one package define, every
file but the first. Its output is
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
            if kind in ("local", "parameter", "member", "enumerator", "namespace", "macro", "prototype"):
                continue
            # Members of classes are their class's business; what counts is a
            # name at namespace scope: two files that both define it compile
            # apart (internal linkage, or a type local to each file) but not
            # in one unit.
            if tag.get("scopeKind") not in (None, "namespace"):
                continue
            named_scope = [p for p in scope.split("::") if p and not p.startswith("__anon")]
            name = "::".join(named_scope + [tag.get("name", "")])
            if kind == "function" and tag.get("file") is None and "__anon" not in scope:
                continue  # external linkage: the linker would refuse a second definition
            # Two internal functions of one name clash, or worse, become
            # overloads that change which one a call picks.
            owners[(kind, name)].add(f)
    for where in owners.values():
        if len(where) > 1:
            alone.update(sorted(where)[1:])

for f in sorted(alone):
    print(f)
