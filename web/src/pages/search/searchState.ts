// What a search is, as held in the hash route's query string, so that a
// search can be bookmarked, shared and reopened; and the request it makes.
import { searchModes, type SearchMode, type SearchRequest } from "../../api/search";

export interface SearchState {
  query: string;
  mode: SearchMode;
  datasources: string[];
  category: string;
  /** Selected values of the metadata facets, by document field. */
  facets: Record<string, string[]>;
  /** 1-based. */
  page: number;
}

export const pageSize = 10;
const maxPage = 1000;
const fieldName = /^[A-Za-z0-9_.]+$/;

export const emptySearch: SearchState = { query: "", mode: "keyword", datasources: [], category: "", facets: {}, page: 1 };

function unique(values: string[]): string[] {
  return [...new Set(values.map((v) => v.trim()).filter(Boolean))];
}

/** Reads a search from the route's query; anything malformed falls back to its default. */
export function parseSearch(params: URLSearchParams): SearchState {
  const mode = params.get("mode");
  const page = Number(params.get("page") ?? "1");
  const facets: Record<string, string[]> = {};
  for (const entry of params.getAll("filter")) {
    const colon = entry.indexOf(":");
    if (colon <= 0) continue;
    const field = entry.slice(0, colon);
    const value = entry.slice(colon + 1).trim();
    if (!fieldName.test(field) || !value) continue;
    const list = (facets[field] ??= []);
    if (!list.includes(value)) list.push(value);
  }
  return {
    query: params.get("query") ?? "",
    mode: searchModes.includes(mode as SearchMode) ? (mode as SearchMode) : "keyword",
    datasources: unique((params.get("datasource") ?? "").split(",")),
    category: (params.get("category") ?? "").trim(),
    facets,
    page: Number.isInteger(page) && page >= 1 ? Math.min(page, maxPage) : 1,
  };
}

/** The route query of a search; defaults are left out so plain searches keep short links. */
export function formatSearch(state: SearchState): URLSearchParams {
  const params = new URLSearchParams();
  if (state.query) params.set("query", state.query);
  if (state.mode !== "keyword") params.set("mode", state.mode);
  if (state.datasources.length) params.set("datasource", state.datasources.join(","));
  if (state.category) params.set("category", state.category);
  for (const field of Object.keys(state.facets).sort()) {
    for (const value of state.facets[field] ?? []) params.append("filter", `${field}:${value}`);
  }
  if (state.page > 1) params.set("page", String(state.page));
  return params;
}

/** The search request of a state, or null when there is nothing to search for. */
export function buildSearchRequest(state: SearchState): SearchRequest | null {
  const query = state.query.trim();
  if (!query) return null;
  const filter: string[] = [];
  for (const field of Object.keys(state.facets).sort()) {
    // One term filter per value: the server joins terms on one field with OR,
    // and a value may hold commas that a list filter would split.
    for (const value of state.facets[field] ?? []) filter.push(`${field}:${value}`);
  }
  return {
    query,
    search_type: state.mode,
    datasource: state.datasources.length ? state.datasources.join(",") : undefined,
    category: state.category || undefined,
    filter,
    from: (state.page - 1) * pageSize,
    size: pageSize,
  };
}

/** A changed search starts again at its first page. */
export function changeSearch(state: SearchState, change: Partial<Omit<SearchState, "page">>): SearchState {
  return { ...state, ...change, page: 1 };
}

export function toggleValue(list: string[], value: string, on: boolean): string[] {
  return on ? (list.includes(value) ? list : [...list, value]) : list.filter((v) => v !== value);
}
