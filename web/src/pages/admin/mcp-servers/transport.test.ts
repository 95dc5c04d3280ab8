import { describe, expect, it } from "vitest";
import { configForTransport } from "./transport";

const both = { url: "http://tools/mcp", headers: { Authorization: "***" }, command: "npx", args: ["-y", "x"], env: { K: "***" }, timeout: 5 };

describe("configForTransport", () => {
  it.each([
    ["stdio", { url: null, headers: null, command: "npx", args: ["-y", "x"], env: { K: "***" }, timeout: 5 }],
    ["streamable_http", { url: "http://tools/mcp", headers: { Authorization: "***" }, command: null, args: null, env: null, timeout: 5 }],
    ["sse", { url: "http://tools/mcp", headers: { Authorization: "***" }, command: null, args: null, env: null, timeout: 5 }],
    ["something-else", both],
  ])("clears for %s what only the other transport reads", (type, kept) => {
    expect(configForTransport(type, both)).toEqual(kept);
  });
});
