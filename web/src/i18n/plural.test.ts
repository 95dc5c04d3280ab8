import { describe, expect, it } from "vitest";
import { translate } from "./index";

describe("counted texts", () => {
  it.each([
    ["en-US", 1, "1 result"],
    ["en-US", 0, "0 results"],
    ["en-US", 2, "2 results"],
    ["zh-CN", 1, "共 1 条结果"],
  ] as const)("%s with %d", (language, count, want) => {
    expect(translate(language, "search.resultCount", { count })).toBe(want);
  });

  it("leaves a text without a count alone", () => {
    expect(translate("en-US", "search.resultCount")).toBe("{count} results");
  });
});
