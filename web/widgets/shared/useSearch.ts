// Suggestions and the first page of results for what is typed: once typing
// pauses (as in the console), both requests start and the answers of earlier
// ones are dropped.
import { useEffect, useState } from "react";
import { totalOf, type SearchHit } from "../../src/api/client";
import type { SearchDocument } from "../../src/api/search";
import type { WidgetApi } from "../../src/api/widget";
import { typingDelay, useDebounced } from "../../src/pages/search/useDebounced";
import type { WidgetText } from "./i18n";

export interface LiveSearch {
  suggestions: string[];
  hits: SearchHit<SearchDocument>[];
  total: number;
  status: "idle" | "loading" | "done" | "failed";
}

const idle: LiveSearch = { suggestions: [], hits: [], total: 0, status: "idle" };

export function useSearch(api: WidgetApi, query: string, size: number, withSuggestions: boolean): LiveSearch {
  const [state, setState] = useState<LiveSearch>(idle);
  const settled = useDebounced(query, typingDelay);
  useEffect(() => {
    const text = settled.trim();
    if (!text) {
      setState(idle);
      return;
    }
    const abort = new AbortController();
    setState((s) => ({ ...s, status: "loading" }));
    if (withSuggestions) {
      api
        .suggest(text, 5, abort.signal)
        .then((got) => {
          const seen = new Set<string>();
          const suggestions = (got.suggestions ?? [])
            .map((s) => s.suggestion)
            .filter((s) => typeof s === "string" && s && s !== text && !seen.has(s) && seen.add(s));
          if (!abort.signal.aborted) setState((s) => ({ ...s, suggestions }));
        })
        .catch(() => undefined);
    }
    api
      .search(text, 0, size, abort.signal)
      .then((got) => {
        if (!abort.signal.aborted)
          setState((s) => ({ ...s, hits: got.hits?.hits ?? [], total: totalOf(got), status: "done" }));
      })
      .catch(() => {
        if (!abort.signal.aborted) setState((s) => ({ ...s, hits: [], total: 0, status: "failed" }));
      });
    return () => abort.abort();
  }, [api, settled, size, withSuggestions]);
  // While typing goes on, what is shown belongs to earlier words.
  if (!query.trim()) return idle;
  return settled === query ? state : { ...state, status: "loading" };
}

/** What the list's status line says for the state of the search of `query`. */
export function searchStatus(search: LiveSearch, query: string, t: WidgetText): string {
  switch (search.status) {
    case "loading":
      return t("searching");
    case "failed":
      return t("searchFailed");
    case "done":
      return search.hits.length ? t("resultCount", { count: search.total }) : t("noResults", { query: query.trim() });
    default:
      return "";
  }
}
