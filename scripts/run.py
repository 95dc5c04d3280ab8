#!/usr/bin/env python3
"""Runs a complete ruvo on one machine (what `make run` starts after building).

    scripts/run.sh [RUVO FLAGS...]

ruvo runs in RUVO_RUN_DIR (default: run/ beside the program), its data and
logs stay there. The first start copies scripts/ruvo-run.yml there as
ruvo.yml; later starts use that copy as it is. When it still leaves the
search engine to the environment (RUVO_ENGINE_URL, not set), the try-out
engine of tests/peers/engine runs first with its indexes in
RUVO_RUN_DIR/engine; and then, when nothing answers on the text-extraction server's
default address, the local one of tests/peers/tika runs too. With a
cluster configured no such peer starts. Ctrl+C or
SIGTERM stops ruvo first, then those peers; the exit code is ruvo's.

Environment: RUVO_BIN (default build/ruvo), RUVO_RUN_DIR, and the
variables of ruvo-run.yml's `env` section (RUVO_WEB_BINDING,
RUVO_API_BINDING, RUVO_ENGINE_URL, RUVO_CONFIG_DIR, RUVO_INDEX_PREFIX).
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHIPPED = os.path.join(ROOT, "scripts", "ruvo-run.yml")
ENGINE = os.path.join(ROOT, "tests", "peers", "engine", "engine.py")
TIKA = os.path.join(ROOT, "tests", "peers", "tika", "tika.py")
ENGINE_PLACEHOLDER = "$[[env.RUVO_ENGINE_URL]]"
TIKA_ADDRESS = ("127.0.0.1", 9998)
TRYOUT = ("no search engine configured: using the local try-out engine "
          "(for trying ruvo on one machine, not for production)")
PEER_START_S = 30
STOP_S = 60


def _die_with_us():
    # Linux: the child gets SIGTERM when this script ends in any way, even
    # killed; its own session keeps a terminal's Ctrl+C away from it.
    os.setsid()
    try:
        import ctypes
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def say(text):
    sys.stdout.write("[run] %s\n" % text)
    sys.stdout.flush()


def answering(address):
    try:
        with socket.create_connection(address, timeout=1):
            return True
    except OSError:
        return False


class Peer:
    """A stand-in peer in its own process group (so a terminal's Ctrl+C reaches only us),
    its output copied to ours with its name in front."""

    def __init__(self, name, argv):
        self.name = name
        self.proc = subprocess.Popen([sys.executable] + argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, text=True, preexec_fn=_die_with_us)
        self.port = None
        ready = threading.Event()

        def pump():
            for line in self.proc.stdout:
                if self.port is None and line.startswith("listening on "):
                    self.port = int(line.split()[2])
                    ready.set()
                    continue
                sys.stdout.write("[%s] %s" % (self.name, line))
                sys.stdout.flush()
            ready.set()

        threading.Thread(target=pump, daemon=True).start()
        ready.wait(PEER_START_S)
        if self.port is None:
            self.stop()
            raise RuntimeError("the %s did not start" % name)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_S)
            except subprocess.TimeoutExpired:
                say("the %s did not stop in %ds: killed" % (self.name, STOP_S))
                self.proc.kill()
                self.proc.wait()


def config_dir(binary):
    """config/ beside the program, else the source tree's."""
    beside = os.path.join(os.path.dirname(binary), "config")
    return beside if os.path.isdir(os.path.join(beside, "setup")) else os.path.join(ROOT, "config")


HELP_FLAGS = ("-h", "-help", "--help")


def main(argv):
    if any(a in HELP_FLAGS for a in argv):
        # Asking for help starts nothing and writes nothing.
        sys.stdout.write(__doc__.lstrip())
        sys.stdout.write("\nruvo's own flags: build/ruvo -h\n")
        return 0
    binary = os.path.abspath(os.environ.get("RUVO_BIN") or os.path.join(ROOT, "build", "ruvo"))
    if not os.access(binary, os.X_OK):
        say("%s is not built (make run builds it)" % binary)
        return 2
    run_dir = os.path.abspath(os.environ.get("RUVO_RUN_DIR") or os.path.join(os.path.dirname(binary), "run"))
    os.makedirs(run_dir, exist_ok=True)
    main_file = os.path.join(run_dir, "ruvo.yml")
    if not os.path.exists(main_file):
        shutil.copyfile(SHIPPED, main_file)
        say("wrote %s (edit it to change the settings; it is never overwritten)" % main_file)
    with open(main_file, encoding="utf-8") as f:
        settings = f.read()

    env = dict(os.environ)
    env.setdefault("RUVO_CONFIG_DIR", config_dir(binary))
    peers = []
    stopping = threading.Event()
    ruvo = None

    def on_signal(signum, frame):
        stopping.set()
        if ruvo is not None and ruvo.poll() is None:
            ruvo.send_signal(signum)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    try:
        tryout = ENGINE_PLACEHOLDER in settings and not env.get("RUVO_ENGINE_URL")
        if tryout:
            say(TRYOUT)
            engine = Peer("engine", [ENGINE, "--port", "0", "--flavour", "es8",
                                     "--data", os.path.join(run_dir, "engine")])
            peers.append(engine)
            env["RUVO_ENGINE_URL"] = "http://127.0.0.1:%d" % engine.port
            say("try-out engine at %s, its indexes in %s" % (env["RUVO_ENGINE_URL"], os.path.join(run_dir, "engine")))
        if answering(TIKA_ADDRESS):
            say("text-extraction server found at http://%s:%d" % TIKA_ADDRESS)
        elif tryout:
            peers.append(Peer("text extraction", [TIKA, "--host", TIKA_ADDRESS[0], "--port", str(TIKA_ADDRESS[1])]))
            say("local text-extraction server at http://%s:%d" % TIKA_ADDRESS)
        else:
            say("no text-extraction server answers at http://%s:%d: documents are indexed without their text"
                % TIKA_ADDRESS)
        if stopping.is_set():
            return 0
        web = env.get("RUVO_WEB_BINDING", "127.0.0.1:9000")
        api = env.get("RUVO_API_BINDING", "127.0.0.1:2900")
        if "$[[env.RUVO_WEB_BINDING]]" in settings:
            say("console: http://%s/   API: http://%s/" % (web, api))
        ruvo = subprocess.Popen([binary] + argv, cwd=run_dir, env=env, preexec_fn=_die_with_us)
        if stopping.is_set():
            ruvo.send_signal(signal.SIGTERM)
        return ruvo.wait()
    except RuntimeError as e:
        say(str(e))
        return 1
    finally:
        if ruvo is not None and ruvo.poll() is None:
            ruvo.send_signal(signal.SIGTERM)
            try:
                ruvo.wait(STOP_S)
            except subprocess.TimeoutExpired:
                ruvo.kill()
                ruvo.wait()
        if peers:
            say("ruvo has stopped: stopping the local peers")
        for peer in reversed(peers):
            peer.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
