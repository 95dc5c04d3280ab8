import { describe, expect, it } from "vitest";
import { installedRoute } from "./store";

describe("installedRoute", () => {
  it.each([
    ["/model-provider/edit/abc", "/admin/model-providers/abc"],
    ["/mcp-server/edit/x1", "/admin/mcp-servers/x1"],
    ["/ai-assistant/edit/a", "/admin/assistants/a"],
    ["/data-source/edit/d", "/admin/datasources/d"],
    ["/connector/edit/c", "/admin/connectors/c"],
    // Anything else the server might answer leads nowhere.
    ["/widget/edit/w", null],
    ["https://evil.test/model-provider/edit/x", null],
    ["/model-provider/edit/x/../../y", null],
    ["", null],
    [undefined, null],
  ])("%s → %s", (url, route) => {
    expect(installedRoute(url)).toBe(route);
  });
});
