#!/usr/bin/python3
"""A stand-in SMTP server for mail tests (Debian's python3-aiosmtpd).

    /usr/bin/python3 tests/peers/smtp_peer.py --record DIR [--port 0] [--bind 127.0.0.1]
        [--cert CERT --key KEY [--implicit-tls] [--tls-max 1.2]]
        [--mechanisms PLAIN,LOGIN,CRAM-MD5] [--user U --password P] [--plain-auth]

Listens on 127.0.0.1 (or --bind) and prints the port on stdout. With a certificate it
offers STARTTLS (or speaks TLS from the start with --implicit-tls);
--tls-max 1.2 caps the protocol at TLS 1.2. AUTH offers the listed
mechanisms (CRAM-MD5 implemented here), accepting only U/P; without
--plain-auth it is offered only after STARTTLS. Every accepted mail is
written to DIR/<n>.json as {"mail_from", "rcpt_tos", "data", "mechanism",
"login", "tls"}.

    /usr/bin/python3 tests/peers/smtp_peer.py --make-certs DIR
        writes a test CA (DIR/ca.pem) and a server certificate it signed for
        localhost and 127.0.0.1 (DIR/server.pem, DIR/server.key), then exits.
"""
import argparse
import asyncio
import hmac
import json
import os
import ssl
import subprocess
import sys
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, record, user, password):
        self.record = record
        self.user = user.encode()
        self.password = password.encode()
        self.count = 0

    async def auth_CRAM__MD5(self, server, args):
        challenge = "<%d.%d@stand-in>" % (os.getpid(), time.time_ns())
        answer = await server.challenge_auth(challenge)
        if not isinstance(answer, bytes) or b" " not in answer:
            return AuthResult(success=False)
        login, digest = answer.rsplit(b" ", 1)
        want = hmac.new(self.password, challenge.encode(), "md5").hexdigest().encode()
        ok = login == self.user and hmac.compare_digest(digest, want)
        if ok:
            server.session.mechanism = "CRAM-MD5"
        return AuthResult(success=ok, auth_data=LoginPassword(login, b""))

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == self.user
              and auth_data.password == self.password)
        if ok:
            session.mechanism = mechanism
        return AuthResult(success=ok)

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        entry = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.content.decode("utf-8", errors="replace"),
            "mechanism": getattr(session, "mechanism", ""),
            "login": (session.login_data or b"").decode() if session.login_data else "",
            "tls": session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None,
        }
        path = os.path.join(self.record, "%d.json" % self.count)
        with open(path + ".tmp", "w") as f:
            json.dump(entry, f)
        os.rename(path + ".tmp", path)
        return "250 OK"


def tls_context(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if args.tls_max == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    return ctx


def make_certs(d):
    def run(*cmd):
        subprocess.run(["openssl", *cmd], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, csr, cert = os.path.join(d, "server.key"), os.path.join(d, "server.csr"), os.path.join(d, "server.pem")
    ext = os.path.join(d, "san.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=stand-in test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
        "-extfile", ext)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--make-certs":
        return make_certs(sys.argv[2])
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--record", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--implicit-tls", action="store_true")
    p.add_argument("--tls-max")
    p.add_argument("--mechanisms", default="PLAIN,LOGIN,CRAM-MD5")
    p.add_argument("--user", default="user")
    p.add_argument("--password", default="secret")
    p.add_argument("--plain-auth", action="store_true")
    args = p.parse_args()

    handler = Handler(args.record, args.user, args.password)
    offered = set(m for m in args.mechanisms.split(",") if m)
    excluded = [m for m in ("PLAIN", "LOGIN", "CRAM-MD5") if m not in offered]
    ctx = tls_context(args) if args.cert else None

    def factory():
        return SMTP(handler, hostname="stand-in", authenticator=handler.authenticate,
                    auth_require_tls=not args.plain_auth, auth_exclude_mechanism=excluded,
                    tls_context=None if args.implicit_tls else ctx, require_starttls=False)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(
        factory, args.bind, args.port, ssl=ctx if args.implicit_tls else None))
    print(server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
