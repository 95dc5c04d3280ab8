import { describe, expect, it } from "vitest";
import type { MessageChunk } from "../../api/chat";
import { LineSplitter, parseStart, readReplyStream, type StreamStart } from "./stream";

function body(parts: (string | Uint8Array)[]): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder();
  return new ReadableStream({
    start(controller) {
      for (const part of parts) controller.enqueue(typeof part === "string" ? encoder.encode(part) : part);
      controller.close();
    },
  });
}

describe("readReplyStream", () => {
  it("splits lines across reads, multi-byte characters included, and skips what is not a chunk", async () => {
    const euro = new TextEncoder().encode('{"chunk_type":"response","message_type":"assistant","message_chunk":"€"}\n');
    const cut = euro.indexOf(0xe2) + 1;
    const starts: StreamStart[] = [];
    const chunks: MessageChunk[] = [];
    await readReplyStream(
      body([
        '[{"_id":"m1","_source":{"session_id":"s1","type":"user"},"result":"created"}]\n{"chunk_',
        'type":"reply_start","message_type":"system","message_chunk":""}\nnot json\n{"x":1}\n',
        euro.slice(0, cut),
        euro.slice(cut),
        '{"chunk_type":"reply_end","message_type":"system","message_chunk":"{}"}',
      ]),
      { onStart: (s) => starts.push(s), onChunk: (c) => chunks.push(c) },
    );
    expect(starts).toEqual([expect.objectContaining({ sessionId: "s1", userMessageId: "m1" })]);
    expect(chunks.map((c) => [c.chunk_type, c.message_chunk])).toEqual([
      ["reply_start", ""],
      ["response", "€"],
      ["reply_end", "{}"],
    ]);
  });
});

describe("parseStart", () => {
  it.each([
    ["a new session", { _id: "s1", _source: { title: "t" }, payload: { id: "m1", type: "user" }, result: "created" }, "s1", "m1"],
    ["a message of a session", [{ _id: "m2", _source: { session_id: "s2", type: "user" } }], "s2", "m2"],
    ["anything else", "oops", undefined, undefined],
  ])("reads %s", (_name, value, session, message) => {
    const start = parseStart(value);
    expect([start.sessionId, start.userMessageId]).toEqual([session, message]);
  });
});

describe("LineSplitter", () => {
  it("keeps an unfinished line until its end, and gives it at the close", () => {
    const splitter = new LineSplitter();
    const enc = new TextEncoder();
    expect(splitter.push(enc.encode("a\nb"))).toEqual(["a"]);
    expect(splitter.push(undefined, true)).toEqual(["b"]);
  });
});
