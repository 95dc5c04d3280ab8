import { describe, expect, it } from "vitest";
import { searchPath } from "../../api/search";
import { buildSearchRequest, emptySearch, formatSearch, parseSearch, type SearchState } from "./searchState";

const full: SearchState = {
  query: "annual report & 2024",
  mode: "hybrid",
  datasources: ["ds1", "ds2"],
  category: "finance",
  facets: { lang: ["en"], tags: ["a,b", "q:x"] },
  page: 3,
};

describe("search state in the route", () => {
  it.each<[string, SearchState]>([
    ["empty", emptySearch],
    ["every part", full],
    ["semantic, no filters", { ...emptySearch, query: "中文 查询", mode: "semantic" }],
  ])("survives a round trip through the query string: %s", (_name, state) => {
    const text = formatSearch(state).toString();
    expect(parseSearch(new URLSearchParams(text))).toEqual(state);
  });

  it("leaves defaults out of the link", () => {
    expect(formatSearch({ ...emptySearch, query: "x" }).toString()).toBe("query=x");
  });

  it.each([
    ["mode=fuzzy", { mode: "keyword" }],
    ["mode=Semantic", { mode: "keyword" }],
    ["page=0", { page: 1 }],
    ["page=-2", { page: 1 }],
    ["page=2.5", { page: 1 }],
    ["page=abc", { page: 1 }],
    ["page=99999", { page: 1000 }],
    ["datasource=a,,b,a, ", { datasources: ["a", "b"] }],
    ["filter=tags:x&filter=tags:x&filter=:y&filter=novalue&filter=bad field:z&filter=-x:y&filter=lang:", { facets: { tags: ["x"] } }],
  ])("falls back to defaults for a malformed %s", (query, expected) => {
    expect(parseSearch(new URLSearchParams(query))).toMatchObject(expected);
  });
});

describe("search request", () => {
  it("is not made for a blank query", () => {
    expect(buildSearchRequest({ ...full, query: "   " })).toBeNull();
  });

  it("carries mode, filters and the page's offset", () => {
    const request = buildSearchRequest(full)!;
    expect(request).toEqual({
      query: "annual report & 2024",
      search_type: "hybrid",
      datasource: "ds1,ds2",
      category: "finance",
      filter: ["lang:en", "tags:a,b", "tags:q:x"],
      from: 20,
      size: 10,
    });
    const url = new URL(searchPath(request), "http://x");
    expect(url.pathname).toBe("/query/_search");
    expect(url.searchParams.get("query")).toBe("annual report & 2024");
    expect(url.searchParams.get("search_type")).toBe("hybrid");
    expect(url.searchParams.getAll("filter")).toEqual(["lang:en", "tags:a,b", "tags:q:x"]);
    expect(url.searchParams.get("from")).toBe("20");
  });

  it("leaves unused filters out of the query string", () => {
    const url = new URL(searchPath(buildSearchRequest({ ...emptySearch, query: "x" })!), "http://x");
    expect([...url.searchParams.keys()].sort()).toEqual(["from", "query", "search_type", "size"]);
  });
});
