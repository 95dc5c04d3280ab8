#!/usr/bin/env python3
"""Starts one ruvo for a browser-test file, over the stand-in engine and LLM.

    python3 serve.py [--setup] [--config JSON]...

Prints one JSON line (web and API addresses, the stand-ins' addresses, the
administrator and, with --setup, its access token), then keeps everything
running until its standard input closes, when it stops ruvo with SIGTERM and
the stand-ins after it. RUVO_UI_DIR, when set, serves the console from that
folder instead of the embedded bundle (for working on the console without
relinking the program).
"""
import argparse
import json
import os
import signal
import sys

ROOT = os.environ.get("RUVO_ROOT") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--setup", action="store_true")
    parser.add_argument("--config", action="append", default=[])
    opts = parser.parse_args(argv)
    peers = harness.Peers(llm=True)
    configs = [harness.SETUP_CONFIG] + [json.loads(c) for c in opts.config]
    ui_dir = os.environ.get("RUVO_UI_DIR")
    if ui_dir:
        configs.append({"web": {"ui": {"path": os.path.abspath(ui_dir), "local": True}}})
    ruvo = harness.Ruvo(settings=peers.settings(configs), env=peers.env())
    try:
        if not ruvo.wait_up():
            sys.stderr.write("ruvo did not start:\n" + ruvo.tail())
            return 3
        web = "http://127.0.0.1:%d" % peers.web_port
        info = {"web": web, "api": ruvo.url, "engine": peers.engine_url, "llm": peers.llm_url,
                "workdir": ruvo.workdir, "log": ruvo.log_path, "admin": harness.SETUP_ADMIN}
        if opts.setup:
            info["token"] = harness.setup_and_login(web)
        sys.stdout.write(json.dumps(info) + "\n")
        sys.stdout.flush()
        sys.stdin.read()
        code = ruvo.stop(signal.SIGTERM)
        if code != 0:
            sys.stderr.write("ruvo did not stop cleanly (exit %s):\n%s" % (code, ruvo.tail()))
            return 3
        return 0
    finally:
        ruvo.close()
        peers.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
