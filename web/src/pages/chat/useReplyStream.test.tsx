import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const controls: { push?: (text: string) => void; close?: () => void } = {};
vi.mock("../../api/chat", () => ({
  cancelReply: vi.fn(async () => ({ acknowledged: true })),
  createSessionStream: vi.fn(async () => {
    const encoder = new TextEncoder();
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        controls.push = (text) => controller.enqueue(encoder.encode(text));
        controls.close = () => controller.close();
      },
    });
    return new Response(body);
  }),
  sendMessageStream: vi.fn(),
}));

import { cancelReply } from "../../api/chat";
import { useReplyStream } from "./useReplyStream";

const frames: FrameRequestCallback[] = [];
let clock = 1000;
const line = (value: object) => JSON.stringify(value) + "\n";
const piece = (text: string) => line({ chunk_type: "response", message_type: "assistant", message_chunk: text });
const settle = () => act(async () => { for (let i = 0; i < 10; i++) await Promise.resolve(); });

beforeEach(() => {
  frames.length = 0;
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
  vi.stubGlobal("cancelAnimationFrame", () => undefined);
  vi.spyOn(performance, "now").mockImplementation(() => clock);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("useReplyStream", () => {
  it("shows a read's chunks at once after a quiet frame, folds those of a busy frame into the next one, and stops through the cancel route", async () => {
    let renders = 0;
    const { result } = renderHook(() => {
      renders++;
      return useReplyStream();
    });
    let done: Promise<void> | undefined;
    act(() => {
      done = result.current.start({ assistantId: "a1", request: { message: "hi" }, switches: {} });
    });
    await settle();
    controls.push!(line({ _id: "s1", _source: {}, payload: { id: "m1" }, result: "created" }));
    await settle();
    expect(result.current.live).toMatchObject({ sessionId: "s1", userMessageId: "m1", streaming: true });

    const words = () => result.current.live?.state.answer.split(" ").filter(Boolean).length ?? 0;
    let before = renders;
    controls.push!(Array.from({ length: 50 }, (_, i) => piece(`p${i} `)).join(""));
    await settle();
    expect(words()).toBe(50);
    expect(renders - before).toBe(1);

    // Within the same frame: two reads wait for the next animation frame, and are shown together.
    clock += 5;
    before = renders;
    controls.push!(piece("q1 "));
    await settle();
    controls.push!(piece("q2 "));
    await settle();
    expect(words()).toBe(50);
    expect(frames.length).toBe(1);
    act(() => frames.shift()!(0));
    expect(words()).toBe(52);
    expect(renders - before).toBe(1);

    await act(() => result.current.stop());
    expect(cancelReply).toHaveBeenCalledWith("s1", "m1");
    controls.push!(line({ chunk_type: "reply_end", message_type: "system", message_chunk: '{"reason":"user_cancelled"}' }));
    controls.close!();
    await act(async () => done);
    expect(result.current.live).toMatchObject({ streaming: false, state: { end: { reason: "user_cancelled" } } });
  });
});
