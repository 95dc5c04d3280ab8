"""State behind the /_standin/ endpoints: scripted replies, injected faults
and the request log. Every method may be called from any handler thread."""

import re
import threading

ENDPOINTS = ("chat", "embeddings", "ollama.chat", "ollama.generate", "ollama.embed",
             "ollama.pull")

STREAM_FAULT_KEYS = ("drop_after", "hang_after", "long_line", "bad_line", "error_event",
                     "at", "no_done", "keepalive")


class Invalid(ValueError):
    """A control request the stand-in cannot take; answered with 400."""


class Call:
    """What a rule is matched against: one model request."""

    def __init__(self, endpoint, model, prompt, tool_result=False):
        self.endpoint = endpoint
        self.model = model or ""
        self.prompt = prompt or ""
        self.tool_result = tool_result


class Rule:
    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise Invalid("a rule is an object")
        match = spec.get("match") or {}
        reply = spec.get("reply") or {}
        if not isinstance(match, dict) or not isinstance(reply, dict):
            raise Invalid("match and reply are objects")
        endpoint = match.get("endpoint")
        if endpoint is not None and endpoint not in ENDPOINTS:
            raise Invalid("unknown endpoint %r" % endpoint)
        self.endpoint = endpoint
        try:
            self.model = re.compile(match["model"]) if "model" in match else None
            self.prompt = re.compile(match["prompt"]) if "prompt" in match else None
        except (re.error, TypeError) as e:
            raise Invalid("bad regular expression: %s" % e)
        self.tool_result = match.get("tool_result")
        self.reply = reply
        times = spec.get("times")
        self.times = None if times is None else int(times)

    def matches(self, call):
        if self.times is not None and self.times <= 0:
            return False
        if self.endpoint is not None and self.endpoint != call.endpoint:
            return False
        if self.model is not None and not self.model.search(call.model):
            return False
        if self.prompt is not None and not self.prompt.search(call.prompt):
            return False
        if self.tool_result is not None and bool(self.tool_result) != call.tool_result:
            return False
        return True


class Fault:
    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise Invalid("a fault is an object")
        try:
            self.path = re.compile(spec.get("path", ".*"))
        except (re.error, TypeError) as e:
            raise Invalid("bad path expression: %s" % e)
        self.count = int(spec.get("count", 1))
        self.status = int(spec.get("status", 500))
        self.body = spec.get("body")
        self.content_type = spec.get("content_type")
        self.delay_ms = int(spec.get("delay_ms", 0) or 0)
        stream = spec.get("stream")
        if stream is not None:
            if not isinstance(stream, dict):
                raise Invalid("stream is an object")
            unknown = set(stream) - set(STREAM_FAULT_KEYS)
            if unknown:
                raise Invalid("unknown stream faults: %s" % ", ".join(sorted(unknown)))
        self.stream = stream


class Control:
    def __init__(self):
        self._lock = threading.Lock()
        self._rules = []
        self._faults = []
        self._requests = []

    # -- scripts -------------------------------------------------------------------
    def add_rules(self, rules):
        if not isinstance(rules, list):
            raise Invalid("rules is a list")
        parsed = [Rule(r) for r in rules]
        with self._lock:
            self._rules.extend(parsed)

    def clear_rules(self):
        with self._lock:
            self._rules.clear()

    def take_reply(self, call):
        """The reply of the first rule that matches, counting its `times` down."""
        with self._lock:
            for rule in self._rules:
                if rule.matches(call):
                    if rule.times is not None:
                        rule.times -= 1
                    return rule.reply
        return None

    # -- faults --------------------------------------------------------------------
    def add_fault(self, spec):
        fault = Fault(spec)
        with self._lock:
            self._faults.append(fault)

    def clear_faults(self):
        with self._lock:
            self._faults.clear()

    def take_fault(self, path):
        with self._lock:
            for f in self._faults:
                if f.count > 0 and f.path.search(path):
                    f.count -= 1
                    return f
        return None

    # -- request log ---------------------------------------------------------------
    def record(self, entry):
        with self._lock:
            self._requests.append(entry)

    def requests(self):
        with self._lock:
            return list(self._requests)

    def clear_requests(self):
        with self._lock:
            self._requests.clear()
