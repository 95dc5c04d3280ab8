"""The OpenAI-compatible endpoints: chat completions (whole or streamed as
server-sent events) and embeddings, answered from the scripts or by default."""

import base64
import itertools
import struct
import threading
import time

import embed
from control import Call
from streams import SSE, Reply, Stream, pieces, raw_stream, word_count

_ids = itertools.count(1)
_ids_lock = threading.Lock()


def _next_id(prefix):
    with _ids_lock:
        return "%s%d" % (prefix, next(_ids))


def error(status, message, type_="invalid_request_error", param=None, code=None):
    return Reply(status, {"error": {"message": message, "type": type_, "param": param,
                                    "code": code}})


def unauthorized():
    return error(401, "Incorrect API key provided.", code="invalid_api_key")


def not_found(method, path):
    return error(404, "Invalid URL (%s %s)" % (method, path))


def message_text(content):
    """A message's text: the string, or its text parts joined by "\\n"."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "\n".join(p.get("text", "") for p in content
                         if isinstance(p, dict) and p.get("type", "text") == "text")
    return ""


def chat_call(body):
    messages = body.get("messages") or []
    prompt = ""
    for m in reversed(messages):
        if isinstance(m, dict) and m.get("role") == "user":
            prompt = message_text(m.get("content"))
            break
    last_is_tool = bool(messages) and isinstance(messages[-1], dict) and \
        messages[-1].get("role") == "tool"
    return Call("chat", body.get("model"), prompt, last_is_tool), messages


def _usage(reply, messages, content, reasoning):
    if "usage" in reply:
        return reply["usage"]
    prompt = sum(word_count(message_text(m.get("content"))) for m in messages
                 if isinstance(m, dict))
    r = word_count(reasoning)
    completion = word_count(content) + r
    return {"prompt_tokens": prompt, "completion_tokens": completion,
            "total_tokens": prompt + completion,
            "prompt_tokens_details": {"cached_tokens": 0, "audio_tokens": 0},
            "completion_tokens_details": {"reasoning_tokens": r, "audio_tokens": 0,
                                          "accepted_prediction_tokens": 0,
                                          "rejected_prediction_tokens": 0}}


def _tool_calls(reply):
    calls = []
    for i, tc in enumerate(reply.get("tool_calls") or []):
        args = tc.get("arguments", "")
        arg_pieces = [str(p) for p in args] if isinstance(args, list) else [str(args)]
        calls.append({"id": tc.get("id") or "call_%d" % (i + 1), "name": tc.get("name", ""),
                      "pieces": arg_pieces})
    return calls


def chat(body, control):
    if not isinstance(body, dict):
        return error(400, "We could not parse the JSON body of your request.")
    if not body.get("model"):
        return error(400, "you must provide a model parameter")
    if "messages" not in body:
        return error(400, "Missing required parameter: 'messages'.", param="messages")
    call, messages = chat_call(body)
    reply = control.take_reply(call)
    scripted = reply is not None
    reply = reply or {}
    if "raw" in reply:
        return raw_stream(SSE, reply["raw"], reply)
    content_pieces = pieces(reply.get("content") if scripted else "echo: " + call.prompt)
    reasoning_pieces = pieces(reply.get("reasoning"))
    content = "".join(content_pieces)
    reasoning = "".join(reasoning_pieces)
    calls = _tool_calls(reply)
    finish = reply.get("finish_reason") or ("tool_calls" if calls else "stop")
    usage = _usage(reply, messages, content, reasoning)
    model = body["model"]
    ident = _next_id("chatcmpl-standin-")
    created = int(time.time())
    if not body.get("stream"):
        message = {"role": "assistant",
                   "content": content if (content or not calls) else None,
                   "refusal": None}
        if calls:
            message["tool_calls"] = [{"id": c["id"], "type": "function",
                                      "function": {"name": c["name"],
                                                   "arguments": "".join(c["pieces"])}}
                                     for c in calls]
        if reasoning_pieces:
            message["reasoning_content"] = reasoning
        answer = {"id": ident, "object": "chat.completion", "created": created,
                  "model": model, "choices": [{"index": 0, "message": message,
                                               "logprobs": None, "finish_reason": finish}],
                  "usage": usage, "system_fingerprint": "fp_standin"}
        return Reply(200, answer, delay_ms=reply.get("first_delay_ms", 0))
    include_usage = bool((body.get("stream_options") or {}).get("include_usage"))

    def chunk(delta, finish_reason=None, choices=True):
        c = {"id": ident, "object": "chat.completion.chunk", "created": created,
             "model": model, "system_fingerprint": "fp_standin",
             "choices": [{"index": 0, "delta": delta, "logprobs": None,
                          "finish_reason": finish_reason}] if choices else []}
        if include_usage:
            c["usage"] = None
        return ("event", SSE.event(c))

    events = [chunk({"role": "assistant", "content": ""})]
    events += [chunk({"reasoning_content": p}) for p in reasoning_pieces]
    events += [chunk({"content": p}) for p in content_pieces]
    for i, c in enumerate(calls):
        events.append(chunk({"tool_calls": [{"index": i, "id": c["id"], "type": "function",
                                             "function": {"name": c["name"],
                                                          "arguments": ""}}]}))
        events += [chunk({"tool_calls": [{"index": i, "function": {"arguments": p}}]})
                   for p in c["pieces"] if p]
    events.append(chunk({}, finish))
    if include_usage:
        last = {"id": ident, "object": "chat.completion.chunk", "created": created,
                "model": model, "system_fingerprint": "fp_standin", "choices": [],
                "usage": usage}
        events.append(("event", SSE.event(last)))
    events.append(("done", SSE.done()))
    filler = {"id": ident, "object": "chat.completion.chunk", "created": created,
              "model": model, "choices": [{"index": 0, "delta": {}, "finish_reason": None}]}
    return Stream(SSE, events, reply.get("first_delay_ms", 0), reply.get("delay_ms", 0),
                  filler)


def _inputs(value):
    if isinstance(value, str):
        return [value]
    if isinstance(value, list) and all(isinstance(v, str) for v in value):
        return value
    return None


def embeddings(body, control, dims):
    if not isinstance(body, dict):
        return error(400, "We could not parse the JSON body of your request.")
    texts = _inputs(body.get("input"))
    if texts is None:
        return error(400, "'input' must be a string or a list of strings", param="input")
    if not body.get("model"):
        return error(400, "you must provide a model parameter")
    want = body.get("dimensions")
    if want is not None:
        if not isinstance(want, int) or isinstance(want, bool) or want < 1:
            return error(400, "'dimensions' must be a positive integer", param="dimensions")
        dims = want
    reply = control.take_reply(Call("embeddings", body["model"], "\n".join(texts))) or {}
    vectors = embed.scripted(reply, texts, dims)
    indexes = reply.get("indexes") or list(range(len(vectors)))
    as_base64 = body.get("encoding_format") == "base64"
    data = []
    for i, v in enumerate(vectors):
        if as_base64:
            value = base64.b64encode(struct.pack("<%df" % len(v), *v)).decode("ascii")
        else:
            value = v
        data.append({"object": "embedding", "embedding": value,
                     "index": indexes[i] if i < len(indexes) else i})
    words = sum(word_count(t) for t in texts)
    return Reply(200, {"object": "list", "data": data, "model": body["model"],
                       "usage": reply.get("usage",
                                          {"prompt_tokens": words, "total_tokens": words})},
                 delay_ms=reply.get("first_delay_ms", 0))


def models(names):
    return Reply(200, {"object": "list",
                       "data": [{"id": n, "object": "model", "created": 1700000000,
                                 "owned_by": "standin"} for n in names]})
