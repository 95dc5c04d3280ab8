"""A throw-away PostgreSQL server for the end-to-end tests: a new cluster in a
temporary directory on a free loopback port, every statement logged. Run as
root, the server's commands run as the "postgres" user (the server refuses
root)."""
import glob
import os
import shutil
import subprocess
import tempfile

from harness import free_port

USER = "ruvo"
PASSWORD = "secret"


def _bin_dir():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    return os.path.dirname(found[-1]) if found else None


class PgServer:
    """start() gives None or why no server could be had; stop() removes it."""

    def __init__(self):
        self.dir = None
        self.port = None
        self._bin = None
        self._prefix = []

    def _run(self, args, **kw):
        return subprocess.run(self._prefix + args, cwd=self.dir, capture_output=True, text=True,
                              timeout=120, **kw)

    def start(self):
        bindir = _bin_dir()
        if bindir is None:
            return "PostgreSQL server binaries not found (install postgresql)"
        self.dir = tempfile.mkdtemp(prefix="ruvo-pg-")
        data = os.path.join(self.dir, "data")
        os.mkdir(data)
        pw = os.path.join(self.dir, "pw")
        with open(pw, "w") as f:
            f.write(PASSWORD + "\n")
        if os.geteuid() == 0:
            import pwd
            try:
                user = pwd.getpwnam("postgres")
            except KeyError:
                return "running as root and no postgres user to run the server as"
            for p in (self.dir, data, pw):
                os.chown(p, user.pw_uid, user.pw_gid)
            self._prefix = ["runuser", "-u", "postgres", "--"]
        r = self._run([bindir + "/initdb", "-D", data, "-U", USER, "--pwfile=" + pw, "-A", "scram-sha-256",
                       "-E", "UTF8", "--locale=C", "--no-sync"])
        if r.returncode != 0:
            return "initdb failed: " + r.stdout + r.stderr
        for _ in range(5):
            self.port = free_port()
            opts = ("-p %d -k %s -c listen_addresses=127.0.0.1 -c log_statement=all -c fsync=off"
                    % (self.port, self.dir))
            r = self._run([bindir + "/pg_ctl", "-D", data, "-l", os.path.join(self.dir, "server.log"), "-w",
                           "-t", "60", "-o", opts, "start"])
            if r.returncode == 0:
                self._bin = bindir
                return None
        return "pg_ctl start failed: " + r.stdout + r.stderr + self.log()

    def stop(self):
        if self._bin:
            self._run([self._bin + "/pg_ctl", "-D", os.path.join(self.dir, "data"), "-m", "immediate", "-w",
                       "stop"])
            self._bin = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def dsn(self, password=PASSWORD):
        return "postgres://%s:%s@127.0.0.1:%d/postgres?sslmode=disable" % (USER, password, self.port)

    def sql(self, statements):
        """Runs the statements with psql; raises on failure."""
        env = dict(os.environ, PGPASSWORD=PASSWORD)
        r = subprocess.run([self._bin + "/psql", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                            str(self.port), "-U", USER, "-d", "postgres", "-c", statements],
                           capture_output=True, text=True, env=env, timeout=60)
        if r.returncode != 0:
            raise RuntimeError("psql failed: " + r.stdout + r.stderr)

    def log(self):
        try:
            with open(os.path.join(self.dir, "server.log")) as f:
                return f.read()
        except OSError:
            return ""
