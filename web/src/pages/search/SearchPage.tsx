import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { useEffect, useId, useMemo, useRef, useState } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { totalOf } from "../../api/client";
import { searchDocuments, searchModes, type SearchMode } from "../../api/search";
import { ErrorMessage } from "../../app/ErrorMessage";
import { useI18n } from "../../i18n";
import { Filters } from "./Filters";
import { Pager } from "./Pager";
import { Recommendations } from "./Recommendations";
import { ResultItem } from "./ResultItem";
import { SearchBox } from "./SearchBox";
import { buildSearchRequest, changeSearch, formatSearch, pageSize, parseSearch, type SearchState } from "./searchState";
import "./search.css";
import { queryKeys } from "../../app/queryKeys";

const wide = "(min-width: 800px)";

function ModeSwitch({ mode, onChange }: { mode: SearchMode; onChange: (mode: SearchMode) => void }) {
  const { t } = useI18n();
  const name = useId();
  return (
    <fieldset className="mode-switch">
      <legend className="visually-hidden">{t("search.mode")}</legend>
      {searchModes.map((m) => (
        <label key={m} className={m === mode ? "checked" : undefined}>
          <input type="radio" name={name} value={m} checked={m === mode} onChange={() => onChange(m)} />
          <span>{t(`search.modes.${m}`)}</span>
        </label>
      ))}
    </fieldset>
  );
}

/** Document search; the whole search lives in the route's query string. */
export default function SearchPage() {
  const { t } = useI18n();
  const [params, setParams] = useSearchParams();
  const navigate = useNavigate();
  const state = useMemo(() => parseSearch(params), [params]);
  const request = useMemo(() => buildSearchRequest(state), [state]);
  const resultsRef = useRef<HTMLElement>(null);
  // Filters start folded away on narrow screens, where they would push the results down.
  const [filtersOpen, setFiltersOpen] = useState(() => window.matchMedia?.(wide).matches ?? true);
  useEffect(() => {
    // On a wide screen the fold has no handle, so widening the window unfolds it.
    const media = window.matchMedia?.(wide);
    const onChange = () => media?.matches && setFiltersOpen(true);
    media?.addEventListener("change", onChange);
    return () => media?.removeEventListener("change", onChange);
  }, []);

  const go = (next: SearchState) => setParams(formatSearch(next));

  const results = useQuery({
    queryKey: queryKeys.search.results(request),
    queryFn: ({ signal }) => searchDocuments(request!, signal),
    enabled: request !== null,
    placeholderData: keepPreviousData,
  });

  useEffect(() => {
    document.title = state.query ? `${state.query} – ${t("search.title")}` : t("search.title");
  }, [state.query, t]);

  const hits = results.data?.hits.hits ?? [];
  const total = results.data ? totalOf(results.data) : 0;
  const pages = Math.max(1, Math.ceil(total / pageSize));
  const relation = results.data && typeof results.data.hits.total === "object" ? results.data.hits.total.relation : "eq";

  const onPage = (page: number) => {
    go({ ...state, page });
    resultsRef.current?.focus();
    window.scrollTo({ top: 0 });
  };

  return (
    <div className="page search-page">
      <h1 className="visually-hidden">{t("search.title")}</h1>
      <div className="search-head">
        <SearchBox value={state.query} onSearch={(query) => go(changeSearch(state, { query }))}
          onOpen={(id) => navigate(`/document/${encodeURIComponent(id)}`)} />
        <ModeSwitch mode={state.mode} onChange={(mode) => go(changeSearch(state, { mode }))} />
      </div>
      <div className="search-layout">
        <details className="filters-panel" open={filtersOpen} onToggle={(e) => setFiltersOpen(e.currentTarget.open)}>
          <summary>{t("search.filters")}</summary>
          <Filters state={state} onChange={go} />
        </details>
        <section className="results" aria-labelledby="results-title" aria-busy={results.isFetching} ref={resultsRef} tabIndex={-1}>
          <h2 id="results-title" className="visually-hidden">{t("search.resultsTitle")}</h2>
          {!request ? (
            <Recommendations />
          ) : results.isPending ? (
            <p className="loading" role="status">{t("search.searching")}</p>
          ) : results.isError ? (
            <ErrorMessage error={results.error} />
          ) : hits.length === 0 ? (
            <div className="empty-state" role="status">
              <p>{t("search.noResults", { query: state.query })}</p>
              <p className="muted">{t("search.noResultsHint")}</p>
            </div>
          ) : (
            <>
              <p className="result-count muted" role="status">
                {results.isFetching
                  ? t("search.searching")
                  : t(relation === "gte" ? "search.resultCountMore" : "search.resultCount", { count: total })}
              </p>
              <ol className="result-list">
                {hits.map((hit) => (
                  <li key={`${(hit as { _index?: string })._index ?? ""}-${hit._id}`}>
                    <ResultItem hit={hit} />
                  </li>
                ))}
              </ol>
              <Pager page={state.page} pages={pages} onPage={onPage} />
            </>
          )}
        </section>
      </div>
    </div>
  );
}
