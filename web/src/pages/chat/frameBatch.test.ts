import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { frameBatch } from "./frameBatch";

const frames: FrameRequestCallback[] = [];
let clock = 1000;

beforeEach(() => {
  frames.length = 0;
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
  vi.stubGlobal("cancelAnimationFrame", () => undefined);
  vi.spyOn(performance, "now").mockImplementation(() => clock);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const endOfRead = () => Promise.resolve();

describe("frameBatch", () => {
  it("hands a read over at once after a quiet frame and a busy frame's items at the next one", async () => {
    const batches: number[][] = [];
    const batch = frameBatch<number>((items) => batches.push(items));

    [1, 2, 3].forEach(batch.push);
    await endOfRead();
    expect(batches).toEqual([[1, 2, 3]]);

    [4, 5].forEach(batch.push);
    await endOfRead();
    expect(batches).toHaveLength(1);
    frames.shift()!(clock);
    expect(batches).toEqual([[1, 2, 3], [4, 5]]);
  });

  it("hands items over by timer where frames stop, and on flush; clear drops them", async () => {
    const batches: number[][] = [];
    const batch = frameBatch<number>((items) => batches.push(items));
    batch.push(1);
    await endOfRead();
    batch.push(2);
    vi.advanceTimersByTime(100);
    expect(batches).toEqual([[1], [2]]);

    batch.push(3);
    batch.flush();
    expect(batches.at(-1)).toEqual([3]);
    batch.push(4);
    batch.clear();
    clock += 1000;
    await endOfRead();
    vi.advanceTimersByTime(100);
    expect(batches.flat()).toEqual([1, 2, 3]);
  });
});
