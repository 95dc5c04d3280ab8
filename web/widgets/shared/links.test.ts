import { describe, expect, it } from "vitest";
import { safeLink } from "./links";

describe("addresses from documents and settings", () => {
  it.each([
    ["/document/d1/preview", "https://ruvo.example/document/d1/preview"],
    ["https://docs.example/a?b=1", "https://docs.example/a?b=1"],
    ["javascript:alert(1)", undefined],
    [" JAVASCRIPT:alert(1)", undefined],
    ["data:text/html,<b>x</b>", undefined],
    ["file:///etc/passwd", undefined],
    ["", undefined],
    [undefined, undefined],
  ])("%s becomes %s", (raw, want) => {
    expect(safeLink(raw, "https://ruvo.example")).toBe(want);
  });
});
