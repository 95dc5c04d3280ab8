import { afterEach, describe, expect, it, vi } from "vitest";
import { get } from "./client";
import { visitorSecret } from "./visitor";
import { widgetApi } from "./widget";

function recordFetch(reply: unknown = {}) {
  const calls: { url: string; init: RequestInit }[] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return new Response(JSON.stringify(reply), { status: 200 });
  });
  return calls;
}

afterEach(() => vi.unstubAllGlobals());

describe("the widgets' calls", () => {
  const api = widgetApi("https://ruvo.example:9000", "int/1");
  it.each([
    ["settings", () => api.settings(), "GET", "https://ruvo.example:9000/integration/int%2F1"],
    ["suggest", () => api.suggest("holi day", 5), "GET", "https://ruvo.example:9000/query/_suggest?query=holi+day&size=5"],
    ["search", () => api.search("holiday", 0, 6), "POST", "https://ruvo.example:9000/query/_search?query=holiday&search_type=keyword&from=0&size=6"],
    ["topics", () => api.topics(), "GET", "https://ruvo.example:9000/integration/int%2F1/chat/_suggest"],
    ["start chat", () => api.startChat("a 1", {}, { message: "hi" }), "POST", "https://ruvo.example:9000/chat/_create?assistant_id=a+1"],
    ["start chat with documents", () => api.startChat("a", { search: true, datasource: "d1,d2" }, { message: "hi" }), "POST",
      "https://ruvo.example:9000/chat/_create?assistant_id=a&search=true&datasource=d1%2Cd2"],
    ["continue chat", () => api.continueChat("s/1", "a", { search: true }, { message: "hi" }), "POST",
      "https://ruvo.example:9000/chat/s%2F1/_chat?assistant_id=a&search=true"],
    ["history", () => api.history("s1"), "GET", "https://ruvo.example:9000/chat/s1/_history?size=200"],
  ])("%s goes to the widget's server as the integration, without cookies", async (_name, run, method, url) => {
    const calls = recordFetch();
    await run();
    expect(calls).toHaveLength(1);
    const [call] = calls;
    expect(call!.url).toBe(url);
    expect(call!.init.method).toBe(method);
    expect(call!.init.credentials).toBe("omit");
    expect((call!.init.headers as Record<string, string>)["APP-INTEGRATION-ID"]).toBe("int/1");
    expect((call!.init.headers as Record<string, string>)["APP-VISITOR-ID"]).toBe(visitorSecret("int/1"));
  });

  it("keeps one 128-bit visitor secret per integration, in the page's storage", () => {
    const first = visitorSecret("int/secret");
    expect(first).toMatch(/^[0-9a-f]{32}$/);
    expect(localStorage.getItem("ruvo.visitor.int/secret")).toBe(first);
    expect(visitorSecret("int/secret")).toBe(first);
    expect(visitorSecret("int/other")).not.toBe(first);
  });

  it("leaves the console's own calls on its server with its cookie", async () => {
    const calls = recordFetch();
    await get("/account/profile");
    expect(calls[0]!.url).toBe("/account/profile");
    expect(calls[0]!.init.credentials).toBe("same-origin");
    expect((calls[0]!.init.headers as Record<string, string>)["APP-INTEGRATION-ID"]).toBeUndefined();
  });
});
