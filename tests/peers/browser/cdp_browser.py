#!/usr/bin/env python3
"""A stand-in headless browser for the PDF renderer's tests, speaking the
DevTools protocol over --remote-debugging-pipe: NUL-ended JSON commands on
file descriptor 3, replies and events on descriptor 4.

It answers the commands the renderer sends (a page that loads at once, a PDF
of a fixed text read through IO.read) and records them, one JSON line each,
in the file named by $CDP_STANDIN_LOG. With $CDP_STANDIN_HANG_CLOSE=1 it
never answers Browser.close. $CDP_STANDIN_CHILD_PID names a file for the pid
of a child it leaves running in its process group, so a test can tell that
the whole group was ended.
"""
import base64
import json
import os
import subprocess
import sys

PDF = b"%PDF-1.4\n% stand-in\n"


def main():
    commands = os.fdopen(3, "rb", buffering=0)
    replies = os.fdopen(4, "wb", buffering=0)
    log = os.environ.get("CDP_STANDIN_LOG")
    child_file = os.environ.get("CDP_STANDIN_CHILD_PID")
    if child_file:
        child = subprocess.Popen(["sleep", "300"])
        with open(child_file, "w") as f:
            f.write(str(child.pid))

    def send(message):
        replies.write(json.dumps(message).encode() + b"\0")

    buf = b""
    while True:
        chunk = commands.read(65536)
        if not chunk:
            return
        buf += chunk
        while b"\0" in buf:
            raw, buf = buf.split(b"\0", 1)
            msg = json.loads(raw)
            if log:
                with open(log, "a") as f:
                    f.write(json.dumps(msg) + "\n")
            method, mid, session = msg.get("method"), msg.get("id"), msg.get("sessionId")
            result = {}
            if method == "Browser.close":
                if os.environ.get("CDP_STANDIN_HANG_CLOSE") == "1":
                    continue
                send({"id": mid, "result": {}})
                return
            if method == "Browser.getVersion":
                result = {"product": "StandIn/1.0", "protocolVersion": "1.3"}
            elif method == "Target.createTarget":
                result = {"targetId": "T1"}
            elif method == "Target.attachToTarget":
                result = {"sessionId": "S1"}
            elif method == "Page.printToPDF":
                result = {"stream": "P1"}
            elif method == "IO.read":
                result = {"data": base64.b64encode(PDF).decode(), "base64Encoded": True, "eof": True}
            reply = {"id": mid, "result": result}
            if session:
                reply["sessionId"] = session
            send(reply)
            if method == "Page.navigate":
                send({"method": "Page.loadEventFired", "params": {"timestamp": 1}, "sessionId": session})


if __name__ == "__main__":
    sys.exit(main())
