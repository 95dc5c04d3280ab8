#!/usr/bin/env python3
"""Runs the ruvo binary for end-to-end tests.

As a library: `Ruvo` starts `ruvo` (from RUVO_BIN, else build/ruvo) in a
temporary directory with a configuration whose API listens on a free
loopback port, waits for "is up and running now.", calls the API, stops it
with a signal and kills whatever it started that is still alive.

From the command line:

    python3 tests/e2e/harness.py [--signal SIG] [--flavour es8] [--engine-auth USER:PASS] [--llm]
                                 [--config JSON]... [--setup] [--peer] -- COMMAND...

starts ruvo, runs COMMAND with RUVO_URL (the API's base URL), RUVO_WORKDIR
(ruvo's working directory) and RUVO_LOG (its log) set, then stops ruvo with
SIG (default TERM) and requires "ruvo now terminated." and exit code 0
within 15 seconds. Exits with COMMAND's status, or 3 with the end of ruvo's
log when ruvo did not start or stop cleanly.

With any of --flavour, --engine-auth, --llm or --config, the stand-in engine
(and with --llm the stand-in LLM peer) runs first, and ruvo.yml is
tests/e2e/ruvo-e2e.json (free ports, fresh data and log directories, index
prefix "ruvo_", the Kafka queue off) deep-merged with each --config in turn
(maps key by key, other values replaced), beside a copy of config/; COMMAND
also gets ENGINE_URL and LLM_URL.

With --setup (which runs the stand-in engine too) the harness completes
first-run setup on the web server (SETUP_ADMIN, with the native user store of
SETUP_CONFIG switched on) and logs in as that
administrator before COMMAND runs; COMMAND also gets RUVO_WEB_URL (the web
server's base URL) and RUVO_TOKEN (the access token, sent as
"Authorization: Bearer ...").

With --peer a second ruvo runs over the same engine (its own web port, data
directory and index prefix "peer_", the same --config and --setup, and `server.store.enabled` on, so it serves its own extension catalogue);
COMMAND gets its web server's base URL as RUVO_PEER_URL (and with --setup
its administrator's token as RUVO_PEER_TOKEN).
"""
import argparse
import copy
import importlib.util
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.path.abspath(os.environ.get("RUVO_BIN", os.path.join(ROOT, "build", "ruvo")))
UP = "is up and running now."
START_TIMEOUT = 30
STOP_TIMEOUT = 15


def deep_merge(base, extra):
    """Maps merge key by key; any other value replaces."""
    if isinstance(base, dict) and isinstance(extra, dict):
        out = dict(base)
        for key, value in extra.items():
            out[key] = deep_merge(base[key], value) if key in base else copy.deepcopy(value)
        return out
    return copy.deepcopy(extra)


def _fill(value, names):
    if isinstance(value, dict):
        return {k: _fill(v, names) for k, v in value.items()}
    if isinstance(value, list):
        return [_fill(v, names) for v in value]
    if isinstance(value, str):
        for name, text in names.items():
            value = value.replace("$" + name, text)
    return value


def _peer_harness(peer):
    """tests/peers/<peer>/harness.py, loaded under its own name (each peer's is "harness")."""
    folder = os.path.join(ROOT, "tests", "peers", peer)
    sys.path.insert(0, folder)
    found = importlib.util.spec_from_file_location(peer + "_harness", os.path.join(folder, "harness.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class Peers:
    """The stand-in engine (and LLM peer) of a run, and the settings that reach them."""

    def __init__(self, flavour="es8", engine_auth=None, llm=False):
        self.engine_auth = engine_auth
        # Both start side by side; each takes a second or so to come up.
        self.engine = _peer_harness("engine").EngineProcess(
            flavour, *(["--basic-auth", engine_auth] if engine_auth else []), wait=False)
        self.llm = _peer_harness("llm").LLMProcess(wait=False) if llm else None
        try:
            for peer in (self.engine, self.llm):
                if peer is not None:
                    peer.wait_listening()
        except RuntimeError:
            for peer in (self.engine, self.llm):
                if peer is not None:
                    peer.stop()
            raise
        self.engine_url = "http://127.0.0.1:%d" % self.engine.port
        self.llm_url = "http://127.0.0.1:%d" % self.llm.port if self.llm else ""
        self.dir = tempfile.mkdtemp(prefix="ruvo_e2e_state_")
        self.web_port = free_port()

    def settings(self, configs=()):
        """tests/e2e/ruvo-e2e.json filled in, then each JSON text or map merged over it."""
        names = {"DATA_DIR": os.path.join(self.dir, "data"), "LOG_DIR": os.path.join(self.dir, "log"),
                 "WEB_PORT": str(self.web_port), "ENGINE_URL": self.engine_url}
        with open(os.path.join(ROOT, "tests", "e2e", "ruvo-e2e.json")) as f:
            cfg = _fill(json.load(f), names)
        if self.engine_auth:
            user, _, password = self.engine_auth.partition(":")
            for cluster in cfg["elasticsearch"]:
                cluster["basic_auth"] = {"username": user, "password": password}
        for extra in configs:
            cfg = deep_merge(cfg, json.loads(extra) if isinstance(extra, str) else extra)
        return cfg

    def env(self):
        return {"ENGINE_URL": self.engine_url, "LLM_URL": self.llm_url}

    def peer_settings(self, configs=(), name="peer"):
        """Settings of a further ruvo over the same engine: its own web port, data and log directories and
        index prefix `name` + "_", serving its own extension catalogue, then each of `configs` merged over
        them; its web port is in the "port" key of the answer's "_harness" member (start_peer removes it)."""
        port = free_port()
        cfg = deep_merge(self.settings(), {
            "path": {"data": os.path.join(self.dir, name, "data"), "logs": os.path.join(self.dir, name, "log")},
            "web": {"network": {"binding": "127.0.0.1:%d" % port}},
            "elastic": {"orm": {"index_prefix": name + "_"}},
            "ruvo": {"server": {"store": {"enabled": True}}}})
        for extra in configs:
            cfg = deep_merge(cfg, json.loads(extra) if isinstance(extra, str) else extra)
        cfg["_harness"] = {"port": port}
        return cfg

    def requests(self):
        """The requests the engine saw, oldest first."""
        with urllib.request.urlopen(self.engine_url + "/_standin/requests", timeout=30) as r:
            return json.load(r)

    def close(self):
        self.engine.stop()
        if self.llm is not None:
            self.llm.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def start_peer(peers, configs=(), name="peer"):
    """(Ruvo, web URL) of a further instance made by Peers.peer_settings, up and running."""
    cfg = peers.peer_settings(configs, name)
    port = cfg.pop("_harness")["port"]
    ruvo = Ruvo(settings=cfg, env=peers.env(), log_name=name + ".log")
    if not ruvo.wait_up():
        ruvo.close()
        raise RuntimeError("peer did not start:\n" + ruvo.tail())
    return ruvo, "http://127.0.0.1:%d" % port


# What --setup merges over the settings: the native user store that setup
# creates the administrator in.
SETUP_CONFIG = {"web": {"security": {"enabled": True, "authentication": {"native": {"enabled": True}}}}}
SETUP_ADMIN = {"name": "Admin", "email": "admin@example.com", "password": "Adm1n!pass", "language": "en-US"}


def web_request(base, method, path, body=None, token=None, headers=None, raw=None, opener=None):
    """(status, decoded JSON or text, response headers) of one call to `base` (the web server);
    `opener` (urllib) may keep cookies, as a browser does."""
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    sent = {"Content-Type": "application/json"}
    if token:
        sent["Authorization"] = "Bearer " + token
    sent.update(headers or {})
    req = urllib.request.Request(base + path, data=data, method=method, headers=sent)
    opener = opener or urllib.request.build_opener(_NoRedirect())
    try:
        with opener.open(req, timeout=30) as r:
            status, text, got = r.status, r.read(), dict(r.headers)
    except urllib.error.HTTPError as e:
        status, text, got = e.code, e.read(), dict(e.headers)
    try:
        return status, json.loads(text.decode()), got
    except ValueError:
        return status, text.decode(errors="replace"), got


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


def setup_and_login(web_url):
    """First-run setup with SETUP_ADMIN, then that administrator's access token."""
    status, body, _ = web_request(web_url, "POST", "/setup/_initialize", SETUP_ADMIN)
    if status != 200:
        raise RuntimeError("setup failed: %s %s" % (status, body))
    status, body, _ = web_request(web_url, "POST", "/account/login",
                                  {"email": SETUP_ADMIN["email"], "password": SETUP_ADMIN["password"]})
    if status != 200 or "access_token" not in body:
        raise RuntimeError("login failed: %s %s" % (status, body))
    return body["access_token"]


def engine_put(engine_url, index, doc_id, source):
    """Stores `source` as document `doc_id` of ruvo's index `index` in the engine, refreshed."""
    url = "%s/ruvo_%s-v2/_doc/%s?refresh=true" % (engine_url, index, doc_id)
    req = urllib.request.Request(url, data=json.dumps(source).encode(), method="PUT",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        r.read()


def _outgoing_ports_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def log_matches(pattern, timeout=10):
    """The matches of the regular expression `pattern` in ruvo's log (RUVO_LOG)
    once there is one, or [] when `timeout` seconds pass first: the logger
    writes from a thread of its own, a moment after what it reports."""
    deadline = time.monotonic() + timeout
    while True:
        with open(os.environ["RUVO_LOG"], encoding="utf-8", errors="replace") as f:
            found = re.findall(pattern, f.read())
        if found or time.monotonic() >= deadline:
            return found
        time.sleep(0.1)


def free_port():
    """A loopback port nothing listens on, for a server started next. It is
    taken below the kernel's range for outgoing connections: a port from
    that range can go to another test's client connection before the server
    binds it ("address already in use" in a parallel run)."""
    top = _outgoing_ports_start()
    rng = random.SystemRandom()
    for _ in range(100):
        port = rng.randrange(10000, top) if top > 10000 else 0
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return s.getsockname()[1]
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Ruvo:
    """One ruvo process in its own working directory.

    `config` is YAML added after the API binding (None: no ruvo.yml at all);
    `settings` (a map, such as Peers.settings gives) is written instead, with
    the API binding merged in and a copy of config/ beside it; `args` follow
    the program name; `workdir` reuses a directory (a second instance). The
    process's stdout and stderr go to `log` in the directory.
    """

    def __init__(self, config="", args=(), workdir=None, env=None, log_name="ruvo.log", settings=None):
        self.owns_dir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="ruvo_e2e_")
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        if settings is not None:
            settings = deep_merge(settings, {"api": {"network": {"binding": "127.0.0.1:%d" % self.port}}})
            shutil.copytree(os.path.join(ROOT, "config"), os.path.join(self.workdir, "config"), dirs_exist_ok=True)
            # JSON is YAML: the settings are written as merged.
            with open(os.path.join(self.workdir, "ruvo.yml"), "w") as f:
                json.dump(settings, f, indent=2)
        elif config is not None:
            with open(os.path.join(self.workdir, "ruvo.yml"), "w") as f:
                f.write("api:\n  network:\n    binding: 127.0.0.1:%d\n" % self.port)
                f.write(config)
        self.log_path = os.path.join(self.workdir, log_name)
        self.log_file = open(self.log_path, "wb")
        run_env = dict(os.environ)
        run_env.update(env or {})
        self.proc = subprocess.Popen([BIN] + list(args), cwd=self.workdir, stdout=self.log_file,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=run_env,
                                     start_new_session=True)

    def output(self):
        self.log_file.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def tail(self, n=4000):
        return self.output()[-n:]

    def wait_for(self, text, timeout=START_TIMEOUT):
        """True once `text` is in the log; False when the process ended first or time ran out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                return text in self.output()
            time.sleep(0.1)
        return False

    def wait_up(self, timeout=START_TIMEOUT):
        return self.wait_for(UP, timeout)

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def request(self, method, path, body=None):
        """(status, decoded JSON or text) of one API call."""
        data = json.dumps(body).encode() if body is not None else (b"" if method in ("POST", "PUT") else None)
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                status, raw = r.status, r.read()
        except urllib.error.HTTPError as e:
            status, raw = e.code, e.read()
        try:
            return status, json.loads(raw.decode())
        except ValueError:
            return status, raw.decode(errors="replace")

    def stop(self, sig=signal.SIGINT, timeout=STOP_TIMEOUT):
        """Sends `sig` and waits; the exit code, or None when it did not end in time."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait_exit(timeout)

    def close(self):
        """Kills what is still running and removes the directory it made."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                self.proc.kill()
            self.proc.wait()
        self.log_file.close()
        if self.owns_dir:
            shutil.rmtree(self.workdir, ignore_errors=True)


def parse_signal(name):
    name = name.upper()
    if name.isdigit():
        return signal.Signals(int(name))
    return signal.Signals[name if name.startswith("SIG") else "SIG" + name]


def main(argv):
    parser = argparse.ArgumentParser(description="run COMMAND against a running ruvo")
    parser.add_argument("--signal", default="TERM", help="the signal that stops ruvo (default TERM)")
    parser.add_argument("--flavour", help="run the stand-in engine of this flavour (default es8)")
    parser.add_argument("--engine-auth", metavar="USER:PASS", help="the stand-in engine's basic authentication")
    parser.add_argument("--llm", action="store_true", help="run the stand-in LLM peer too")
    parser.add_argument("--config", action="append", default=[], metavar="JSON", help="merged over ruvo-e2e.json")
    parser.add_argument("--setup", action="store_true",
                        help="complete first-run setup and log in as its administrator (RUVO_TOKEN)")
    parser.add_argument("--peer", action="store_true",
                        help="run a second ruvo serving its own extension catalogue (RUVO_PEER_URL)")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    opts = parser.parse_args(argv)
    command = opts.command[1:] if opts.command[:1] == ["--"] else opts.command
    if not command:
        parser.error("COMMAND is required after --")
    try:
        sig = parse_signal(opts.signal)
    except (KeyError, ValueError):
        parser.error("unknown signal: " + opts.signal)

    peers = None
    if opts.flavour or opts.engine_auth or opts.llm or opts.config or opts.setup or opts.peer:
        peers = Peers(opts.flavour or "es8", opts.engine_auth, opts.llm)
    configs = opts.config + ([SETUP_CONFIG] if opts.setup else [])
    ruvo = Ruvo(settings=peers.settings(configs) if peers else None,
                env=peers.env() if peers else None)
    peer = None
    try:
        if opts.peer:
            try:
                peer, peer_url = start_peer(peers, configs)
                peer_token = setup_and_login(peer_url) if opts.setup else None
            except (RuntimeError, OSError) as e:
                sys.stderr.write("%s\n" % e)
                return 3
        if not ruvo.wait_up():
            sys.stderr.write("ruvo did not start:\n" + ruvo.tail())
            return 3
        env = dict(os.environ, RUVO_URL=ruvo.url, RUVO_WORKDIR=ruvo.workdir, RUVO_LOG=ruvo.log_path,
                   **(peers.env() if peers else {}))
        if peer is not None:
            env["RUVO_PEER_URL"] = peer_url
            if peer_token:
                env["RUVO_PEER_TOKEN"] = peer_token
        if opts.setup:
            web_url = "http://127.0.0.1:%d" % peers.web_port
            try:
                env.update(RUVO_WEB_URL=web_url, RUVO_TOKEN=setup_and_login(web_url))
            except (RuntimeError, OSError) as e:
                sys.stderr.write("%s\n%s" % (e, ruvo.tail()))
                ruvo.stop(sig)
                return 3
        status = subprocess.call(command, env=env)
        code = ruvo.stop(sig)
        if code != 0 or "ruvo now terminated." not in ruvo.output():
            sys.stderr.write("ruvo did not stop cleanly (exit %s):\n%s" % (code, ruvo.tail()))
            return 3
        return status
    finally:
        ruvo.close()
        if peer is not None:
            peer.close()
        if peers:
            peers.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
