"""The Ollama endpoints: chat and generate (NDJSON streams unless "stream" is
false), embed, pull (a progress stream), tags and version."""

import datetime
import hashlib
import json
import threading
import time

import embed
from control import Call
from streams import NDJSON, Reply, Stream, pieces, raw_stream, word_count

VERSION = "0.6.5"


def error(status, message):
    return Reply(status, {"error": message})


def created_at():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.%f") + "000Z"


def _canonical(name):
    return name if ":" in name else name + ":latest"


def _digest(name):
    return hashlib.sha256(name.encode("utf-8")).hexdigest()


class Models:
    """The models the stand-in has: with a list, only those and the pulled
    ones; without, every model answers."""

    def __init__(self, names):
        self._lock = threading.Lock()
        self._restricted = names is not None
        self._have = [_canonical(n) for n in (names or [])]

    def has(self, name):
        with self._lock:
            return not self._restricted or _canonical(name) in self._have

    def add(self, name):
        with self._lock:
            if _canonical(name) not in self._have:
                self._have.append(_canonical(name))

    def names(self):
        with self._lock:
            return list(self._have)


def _missing(name):
    return error(404, 'model "%s" not found, try pulling it first' % name)


def _figures(reply, prompt_words, eval_words, started):
    total = max(int((time.monotonic() - started) * 1e9), 1000)
    figures = {"total_duration": total, "load_duration": total // 10,
               "prompt_eval_count": prompt_words, "prompt_eval_duration": total // 5,
               "eval_count": eval_words, "eval_duration": total // 2}
    figures.update(reply.get("ollama") or {})
    return figures


def _answer(call, control, think):
    """(reply, content pieces, reasoning pieces) of the first matching rule,
    or the echo; the pieces are None for a raw reply."""
    reply = control.take_reply(call)
    scripted = reply is not None
    reply = reply or {}
    if "raw" in reply:
        return reply, None, None
    content = pieces(reply.get("content") if scripted else "echo: " + call.prompt)
    return reply, content, pieces(reply.get("reasoning")) if think else []


def _ollama_tool_calls(reply):
    out = []
    for tc in reply.get("tool_calls") or []:
        args = tc.get("arguments", "")
        text = "".join(str(p) for p in args) if isinstance(args, list) else str(args)
        try:
            value = json.loads(text) if text else {}
        except ValueError:
            value = text
        out.append({"function": {"name": tc.get("name", ""), "arguments": value}})
    return out


def _stream_flag(body):
    return body.get("stream") is not False


def _check(body, models):
    if not isinstance(body, dict):
        return error(400, "invalid request body")
    name = body.get("model")
    if not name:
        return error(400, "model is required")
    if not models.has(name):
        return _missing(name)
    return None


def chat(body, control, models):
    refused = _check(body, models)
    if refused:
        return refused
    started = time.monotonic()
    messages = body.get("messages") or []
    prompt = ""
    for m in reversed(messages):
        if isinstance(m, dict) and m.get("role") == "user":
            prompt = str(m.get("content") or "")
            break
    last_is_tool = bool(messages) and isinstance(messages[-1], dict) and \
        messages[-1].get("role") == "tool"
    call = Call("ollama.chat", body["model"], prompt, last_is_tool)
    reply, content, reasoning = _answer(call, control, body.get("think"))
    if content is None:
        return raw_stream(NDJSON, reply["raw"], reply)
    tools = _ollama_tool_calls(reply)
    prompt_words = sum(word_count(str(m.get("content") or "")) for m in messages
                       if isinstance(m, dict))
    eval_words = word_count("".join(content)) + word_count("".join(reasoning))
    model = body["model"]

    def final(message):
        line = {"model": model, "created_at": created_at(), "message": message,
                "done_reason": reply.get("finish_reason", "stop"), "done": True}
        line.update(_figures(reply, prompt_words, eval_words, started))
        return line

    if not _stream_flag(body):
        message = {"role": "assistant", "content": "".join(content)}
        if reasoning:
            message["thinking"] = "".join(reasoning)
        if tools:
            message["tool_calls"] = tools
        return Reply(200, final(message), delay_ms=reply.get("first_delay_ms", 0))

    def line(message):
        return ("event", NDJSON.event({"model": model, "created_at": created_at(),
                                       "message": message, "done": False}))

    events = [line({"role": "assistant", "content": "", "thinking": p}) for p in reasoning]
    events += [line({"role": "assistant", "content": p}) for p in content]
    if tools:
        events.append(line({"role": "assistant", "content": "", "tool_calls": tools}))
    events.append(("done", NDJSON.event(final({"role": "assistant", "content": ""}))))
    filler = {"model": model, "created_at": created_at(),
              "message": {"role": "assistant", "content": ""}, "done": False}
    return Stream(NDJSON, events, reply.get("first_delay_ms", 0), reply.get("delay_ms", 0),
                  filler)


def generate(body, control, models):
    refused = _check(body, models)
    if refused:
        return refused
    started = time.monotonic()
    prompt = str(body.get("prompt") or "")
    call = Call("ollama.generate", body["model"], prompt)
    reply, content, reasoning = _answer(call, control, body.get("think"))
    if content is None:
        return raw_stream(NDJSON, reply["raw"], reply)
    prompt_words = word_count(prompt) + word_count(str(body.get("system") or ""))
    eval_words = word_count("".join(content)) + word_count("".join(reasoning))
    model = body["model"]
    context = list(body.get("context") or []) + list(range(1, prompt_words + eval_words + 1))

    def final(response):
        out = {"model": model, "created_at": created_at(), "response": response,
               "done": True, "done_reason": reply.get("finish_reason", "stop"),
               "context": context}
        out.update(_figures(reply, prompt_words, eval_words, started))
        return out

    if not _stream_flag(body):
        whole = final("".join(content))
        if reasoning:
            whole["thinking"] = "".join(reasoning)
        return Reply(200, whole, delay_ms=reply.get("first_delay_ms", 0))

    def line(**members):
        out = {"model": model, "created_at": created_at(), "response": ""}
        out.update(members)
        out["done"] = False
        return ("event", NDJSON.event(out))

    events = [line(thinking=p) for p in reasoning] + [line(response=p) for p in content]
    events.append(("done", NDJSON.event(final(""))))
    filler = {"model": model, "created_at": created_at(), "response": "", "done": False}
    return Stream(NDJSON, events, reply.get("first_delay_ms", 0), reply.get("delay_ms", 0),
                  filler)


def embed_(body, control, models, dims):
    refused = _check(body, models)
    if refused:
        return refused
    started = time.monotonic()
    raw = body.get("input")
    texts = [raw] if isinstance(raw, str) else raw
    if not isinstance(texts, list) or not all(isinstance(t, str) for t in texts):
        return error(400, "invalid input type")
    if isinstance(body.get("dimensions"), int) and body["dimensions"] > 0:
        dims = body["dimensions"]
    reply = control.take_reply(Call("ollama.embed", body["model"], "\n".join(texts))) or {}
    vectors = embed.scripted(reply, texts, dims)
    words = sum(word_count(t) for t in texts)
    total = max(int((time.monotonic() - started) * 1e9), 1000)
    answer = {"model": body["model"], "embeddings": vectors, "total_duration": total,
              "load_duration": total // 10, "prompt_eval_count": words}
    answer.update(reply.get("ollama") or {})
    return Reply(200, answer, delay_ms=reply.get("first_delay_ms", 0))


def pull(body, control, models):
    if not isinstance(body, dict):
        return error(400, "invalid request body")
    name = body.get("model") or body.get("name")
    if not name:
        return error(400, "model is required")
    reply = control.take_reply(Call("ollama.pull", name, "")) or {}
    if "raw" in reply:
        return raw_stream(NDJSON, reply["raw"], reply)
    models.add(name)
    digest = "sha256:" + _digest(name)
    total = 4 * 1024 * 1024
    status = [{"status": "pulling manifest"}]
    for completed in (0, total // 2, total):
        status.append({"status": "pulling " + digest[7:19], "digest": digest, "total": total,
                       "completed": completed})
    status += [{"status": "verifying sha256 digest"}, {"status": "writing manifest"},
               {"status": "success"}]
    if body.get("stream") is False:
        return Reply(200, {"status": "success"})
    events = [("event", NDJSON.event(s)) for s in status[:-1]]
    events.append(("done", NDJSON.event(status[-1])))
    return Stream(NDJSON, events, reply.get("first_delay_ms", 0), reply.get("delay_ms", 0),
                  {"status": "pulling manifest"})


def tags(models):
    out = []
    for name in models.names():
        out.append({"name": name, "model": name, "modified_at": "2025-01-01T00:00:00Z",
                    "size": 4 * 1024 * 1024, "digest": _digest(name),
                    "details": {"parent_model": "", "format": "gguf", "family": "standin",
                                "families": ["standin"], "parameter_size": "1B",
                                "quantization_level": "Q4_0"}})
    return Reply(200, {"models": out})


def version():
    return Reply(200, {"version": VERSION})
