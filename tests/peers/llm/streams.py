"""Answers as the handlers hand them to the HTTP side: a whole reply or a
stream of events, and how each wire dialect spells the lines a fault adds."""

import json
import re


def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


class Reply:
    def __init__(self, status, body, content_type="application/json", headers=None,
                 delay_ms=0):
        self.status = status
        self.delay_ms = delay_ms
        if isinstance(body, (bytes, bytearray)):
            self.body = bytes(body)
        elif isinstance(body, str):
            self.body = body.encode("utf-8")
        else:
            self.body = dumps(body)
        self.content_type = content_type
        self.headers = headers or {}


class Dialect:
    """Server-sent events (OpenAI-compatible) or newline-delimited JSON (Ollama)."""

    def __init__(self, name, content_type):
        self.name = name
        self.content_type = content_type

    def event(self, value):
        data = value if isinstance(value, bytes) else dumps(value)
        if self.name == "sse":
            return b"data: " + data + b"\n\n"
        return data + b"\n"

    def done(self):
        return b"data: [DONE]\n\n"

    def long_line(self, size, filler):
        # Still valid JSON, padded with a member no client reads, so only the
        # line's length is at fault.
        head = dumps(filler)[:-1] + b',"pad":"'
        prefix = b"data: " if self.name == "sse" else b""
        pad = max(0, int(size) - len(prefix) - len(head) - 2)
        return self.event(head + b"x" * pad + b'"}')

    def bad_line(self):
        return self.event(b'{"choices":[{"delta":')

    def error_event(self, message):
        if self.name == "sse":
            return self.event({"error": {"message": message}})
        return self.event({"error": message})

    def keepalive(self):
        return b": keep-alive\n\n" if self.name == "sse" else b"\n"


SSE = Dialect("sse", "text/event-stream; charset=utf-8")
NDJSON = Dialect("ndjson", "application/x-ndjson")


class Stream:
    """A streamed answer: `events` are (kind, bytes), kind "event" or "done"
    (the closing "[DONE]" or done line, left out by the no_done fault)."""

    def __init__(self, dialect, events, first_delay_ms=0, delay_ms=0, filler=None):
        self.dialect = dialect
        self.events = events
        self.first_delay_ms = first_delay_ms
        self.delay_ms = delay_ms
        self.filler = filler or {}

    def with_faults(self, fs):
        """The events to write once the stream faults `fs` are applied; the
        keep-alive lines are marked "keepalive" so drop/hang counts skip them."""
        events = [e for e in self.events if not (fs.get("no_done") and e[0] == "done")]
        added = []
        if fs.get("long_line"):
            added.append(self.dialect.long_line(fs["long_line"], self.filler))
        if fs.get("bad_line"):
            added.append(self.dialect.bad_line())
        if fs.get("error_event") is not None:
            added.append(self.dialect.error_event(fs["error_event"]))
        at = min(max(int(fs.get("at", 1)), 0), len(events))
        events[at:at] = [("event", data) for data in added]
        if fs.get("keepalive"):
            spaced = []
            for i, e in enumerate(events):
                if i:
                    spaced.append(("keepalive", self.dialect.keepalive()))
                spaced.append(e)
            events = spaced
        return events


def raw_stream(dialect, lines, reply):
    """A scripted body sent verbatim, one line (plus "\\n") per event."""
    if not isinstance(lines, list):
        lines = [lines]
    events = [("event", (line if isinstance(line, str) else json.dumps(line)).encode("utf-8")
               + b"\n") for line in lines]
    return Stream(dialect, events, reply.get("first_delay_ms", 0), reply.get("delay_ms", 0))


def pieces(value):
    """A scripted text is streamed one word per piece (each with the white space
    after it, so the pieces join to the text); a list is taken as the pieces."""
    if value is None:
        return []
    if isinstance(value, list):
        return [str(p) for p in value]
    text = str(value)
    return _WORD_PIECE.findall(text) or ([text] if text else [])


_WORD_PIECE = re.compile(r"\s*\S+\s*")


def word_count(text):
    return len(text.split())
