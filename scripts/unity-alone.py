#!/usr/bin/env python3
"""Finds what breaks the unity build of the libraries (cmake/ruvo.cmake,
RUVO_UNITY_BATCH): a name at namespace scope (a type, constant, alias, or a
function with internal linkage) that two or more .cpp files of one package
define. In one unity file the two definitions clash, or worse, two internal
functions become overloads and a call may pick the other file's one. Give
them distinct names, or let one copy serve both files. Aliases of the same
type may repeat; functions that are all external are ordinary overloads (the
linker refuses a second definition of one).

Prints each such name with its files, then the files the build keeps out of
unity files on its own: those that define a macro they do not #undef (it
would reach the files after them, e.g. a switch that changes a library's
headers). Exits 1 when a name clashes. Files kept alone (those, and the ones
RUVO_UNITY_ALONE in cmake/ruvo.cmake lists) are left out of the comparison.
Reads the sources with ctags.

    python3 scripts/unity-alone.py [ROOT]
"""
import collections
import json
import os
import re
import subprocess
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
listed = subprocess.run(["git", "-C", root, "ls-files", "*.cpp"], capture_output=True, text=True, check=True)
files = [f for f in listed.stdout.split()
         if not f.endswith("_test.cpp") and not f.startswith(("tests/", "bench/"))]
packages = collections.defaultdict(list)
for f in files:
    packages[os.path.dirname(f)].append(f)

DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+(\w+)", re.M)
UNDEF = re.compile(r"^[ \t]*#[ \t]*undef[ \t]+(\w+)", re.M)
# ctags names a namespace alias after its target; the alias is in the line.
NAMESPACE_ALIAS = re.compile(r"namespace\s+(\w+)\s*=\s*:*([\w:]+)")

with open(os.path.join(root, "cmake", "ruvo.cmake"), encoding="utf-8") as cm:
    listed_alone = re.search(r"set\(RUVO_UNITY_ALONE([^)]*)\)", cm.read())
alone = set(listed_alone.group(1).split()) if listed_alone else set()



def same_target(a, b):
    """Whether two alias targets name the same thing, one maybe spelled
    relative to an enclosing namespace (util::cert, framework::core::util::cert)."""
    return a == b or a.endswith("::" + b) or b.endswith("::" + a)


clashes = []
macro_files = []
for package, sources in sorted(packages.items()):
    # name -> [(file, kind, alias target, internal)]
    seen = collections.defaultdict(list)
    grouped = []
    for f in sources:
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as src:
            text = src.read()
        if set(DEFINE.findall(text)) - set(UNDEF.findall(text)):
            macro_files.append(f)
        elif f not in alone:
            grouped.append(f)
    for f in grouped if len(grouped) > 1 else []:
        tags = subprocess.run(["ctags", "--output-format=json", "--fields=+sKzFt", "--c++-kinds=+lA-m",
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
            # Members of classes are their class's business.
            if tag.get("scopeKind") not in (None, "namespace"):
                continue
            named_scope = [p for p in scope.split("::") if p and not p.startswith("__anon")]
            short, target = tag.get("name", ""), tag.get("typeref", "")
            if kind == "alias":
                found = NAMESPACE_ALIAS.search(tag.get("pattern", ""))
                if not found:
                    continue
                short, target, kind = found.group(1), found.group(2), "typedef"
            name = "::".join(named_scope + [short])
            internal = tag.get("file") is not None or "__anon" in scope
            seen[name].append((f, kind, target, internal))
    for name, defs in sorted(seen.items()):
        where = sorted({d[0] for d in defs})
        if len(where) < 2:
            continue
        if all(d[1] == "typedef" for d in defs) and all(same_target(d[2], defs[0][2]) for d in defs):
            continue  # the same alias (of a type or a namespace) again
        if all(d[1] == "function" and not d[3] for d in defs):
            continue  # overloads with external linkage
        clashes.append((name, where))

for name, where in clashes:
    print(f"{name}: {' '.join(where)}")
if macro_files:
    print("kept alone (a macro not #undef'd):")
    for f in macro_files:
        print(f"  {f}")
sys.exit(1 if clashes else 0)
