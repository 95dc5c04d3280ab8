import { describe, expect, it } from "vitest";
import type { ChatMessage, MessageChunk } from "../../api/chat";
import { applyChunks, emptyReply, parseSourcePayload, referencesOf, replyFromMessage } from "./reply";

const chunk = (chunk_type: string, message_chunk = "", message_type = "assistant"): MessageChunk => ({
  chunk_type,
  message_chunk,
  message_type,
});

const docs = '[{"icon":"pdf","id":"d1","source":{"name":"Drive"},"title":"Plan","url":"https://x.example/p"}]';

describe("applyChunks", () => {
  it("builds the answer from the response pieces, layout pieces included, and ends with the reply_end reason", () => {
    const state = applyChunks(emptyReply, [
      chunk("reply_start", "", "system"),
      chunk("response", ""),
      chunk("think", "hmm"),
      chunk("response", "Hel"),
      chunk("response", "\n"),
      chunk("response", "lo"),
      chunk("reply_end", '{"reason":"user_cancelled"}', "system"),
    ]);
    expect(state.answer).toBe("Hel\nlo");
    expect(state.think).toBe("hmm");
    expect(state.end).toEqual({ reason: "user_cancelled", error: undefined, type: undefined });
  });

  it("keeps a system response apart from the answer (failed attachments)", () => {
    const state = applyChunks(emptyReply, [chunk("response", "attachment processing failed for: a1", "system")]);
    expect(state.answer).toBe("");
    expect(state.notices).toEqual(["attachment processing failed for: a1"]);
  });

  it("reads the fetched documents once the payload cut into pieces is whole", () => {
    const whole = `<Payload total=1>\n${docs}</Payload>`;
    const pieces = [whole.slice(0, 20), whole.slice(20, 60), whole.slice(60)];
    const partial = applyChunks(emptyReply, pieces.slice(0, 2).map((p) => chunk("fetch_source", p)));
    expect(partial.sources).toEqual([]);
    const state = applyChunks(partial, [chunk("fetch_source", pieces[2])]);
    expect(state.sources).toEqual([{ id: "d1", title: "Plan", url: "https://x.example/p", source: "Drive", explain: undefined }]);
  });

  it("prefers the picked documents over those found for the references", () => {
    const state = applyChunks(emptyReply, [
      chunk("fetch_source", `<Payload total=1>\n${docs}</Payload>`),
      chunk("pick_source", ""),
      chunk("pick_source", '<JSON>[{"id":"d1","title":"Plan",'),
      chunk("pick_source", '"explain":"fits"}]</JSON>'),
    ]);
    expect(referencesOf(state).map((d) => [d.id, d.explain])).toEqual([["d1", "fits"]]);
  });

  it("follows the research plan step by step to the report", () => {
    const state = applyChunks(emptyReply, [
      chunk("research_planner_start"),
      chunk("research_planner_end", '["s1","s2"]'),
      chunk("research_researcher_start", '{"plan":"s1"}'),
      chunk("research_researcher_step_end", '{"plan":"s1","step":{"payload":{"total":3,"hits":[]}}}'),
      chunk("research_researcher_end", '{"plan":"s1"}'),
      chunk("research_researcher_start", '{"plan":"s2"}'),
    ]);
    expect(state.research?.plan).toEqual([
      { plan: "s1", status: "done", results: 3 },
      { plan: "s2", status: "working" },
    ]);
    const done = applyChunks(state, [
      chunk("research_reporter_start"),
      chunk("research_reporter_end", '{"title":"T","attachment":"a1","format":"pdf","url":"/attachment/a1"}'),
    ]);
    expect(done.research?.reporting).toBe(false);
    expect(done.research?.report).toMatchObject({ attachment: "a1", format: "pdf" });
  });

  it.each([
    ["not a payload", []],
    ["<Payload total=1>\n{broken</Payload>", []],
    ['<Payload total=2>\n[1, "x", {"id": 5}, {"id":"ok"}]</Payload>', [{ id: "ok" }]],
  ])("takes nothing it cannot trust from %s", (raw, want) => {
    expect(parseSourcePayload(raw).map((d) => ({ id: d.id }))).toEqual(want);
  });
});

describe("replyFromMessage", () => {
  it("reads a stored reply back as the state its stream ended in", () => {
    const message: ChatMessage = {
      type: "assistant",
      message: "Answer",
      details: [
        { order: 20, type: "fetch_source", payload: [{ id: "d1", title: "Plan", summary: "s" }] },
        { order: 50, type: "think", description: "why" },
        { order: 10, type: "deep_research", payload: [{ chunk_type: "research_planner_end", message_chunk: '["s1"]' }] },
        { order: 99, type: "reply_end", payload: { reason: "error", error: "boom" } },
      ],
      payload: { title: "R", attachment: "a9", format: "markdown" },
    };
    const state = replyFromMessage(message);
    expect(state.answer).toBe("Answer");
    expect(state.think).toBe("why");
    expect(state.sources.map((d) => d.id)).toEqual(["d1"]);
    expect(state.research?.plan.map((s) => s.plan)).toEqual(["s1"]);
    expect(state.research?.report?.attachment).toBe("a9");
    expect(state.end).toMatchObject({ reason: "error", error: "boom" });
  });
});
