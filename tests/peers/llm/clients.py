#!/usr/bin/env python3
"""Runs check_clients.mjs: the official npm clients (pinned in package.json)
against the stand-in LLM server.

  clients.py DIR            install the clients into DIR when they are not
                            there yet, start the stand-in, run the check
  clients.py --install DIR  only install

The clients are installed with npm at set-up, never kept in the repository.
When npm cannot install them (no registry reachable) or node is missing, the
check is skipped with a message and exit code 77 (CTest's skip code).
"""

import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77
KEY = "sk-standin-check"


def _installed(directory):
    with open(os.path.join(HERE, "package.json")) as f:
        wanted = json.load(f)["dependencies"]
    for name, version in wanted.items():
        path = os.path.join(directory, "node_modules", name, "package.json")
        try:
            with open(path) as f:
                if json.load(f).get("version") != version:
                    return False
        except (OSError, ValueError):
            return False
    return True


def install(directory):
    """Returns None when the clients are there, else why they are not."""
    if _installed(directory):
        return None
    if shutil.which("npm") is None:
        return "npm is not installed"
    os.makedirs(directory, exist_ok=True)
    shutil.copy(os.path.join(HERE, "package.json"), os.path.join(directory, "package.json"))
    try:
        run = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--no-package-lock",
                              "--loglevel=error"], cwd=directory, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        return "npm install timed out (is the npm registry reachable?)"
    if run.returncode != 0 or not _installed(directory):
        return "npm install failed (is the npm registry reachable?):\n" + run.stdout[-2000:]
    return None


def main(argv):
    if len(argv) == 2 and argv[0] == "--install":
        why = install(os.path.abspath(argv[1]))
        if why:
            print("llm clients: " + why)
            return 1
        return 0
    if len(argv) != 1:
        print(__doc__)
        return 2
    directory = os.path.abspath(argv[0])
    why = install(directory)
    if why:
        print("SKIPPED: the official LLM clients could not be installed, so the stand-in's "
              "client check did not run: " + why)
        return SKIP
    if shutil.which("node") is None:
        print("SKIPPED: node is not installed, so the stand-in's client check did not run")
        return SKIP
    sys.path.insert(0, HERE)
    from harness import LLMProcess
    peer = LLMProcess("--api-key", KEY, "--ollama-models", "llama3")
    try:
        env = dict(os.environ, LLM_URL=peer.url, LLM_KEY=KEY, LLM_CLIENTS_DIR=directory)
        return subprocess.run(["node", os.path.join(HERE, "check_clients.mjs")], env=env,
                              timeout=300).returncode
    finally:
        peer.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
