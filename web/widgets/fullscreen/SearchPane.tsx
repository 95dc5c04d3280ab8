// Search in the full view: the field and a list of result links.
import { useId, useState } from "react";
import type { WidgetApi, WidgetSettings } from "../../src/api/widget";
import type { WidgetText } from "../shared/i18n";
import { safeLink } from "../shared/links";
import { ResultBody } from "../shared/Result";
import { SearchIcon } from "../shared/SearchIcon";
import { searchStatus, useSearch } from "../shared/useSearch";

interface Props {
  api: WidgetApi;
  settings: WidgetSettings;
  endpoint: string;
  t: WidgetText;
  initialQuery?: string;
}

export function SearchPane({ api, settings, endpoint, t, initialQuery }: Props) {
  const [query, setQuery] = useState(initialQuery ?? "");
  const search = useSearch(api, query, 20, false);
  const ids = useId();
  const status = searchStatus(search, query, t);
  return (
    <section className="search" aria-labelledby={`${ids}-title`}>
      <h2 id={`${ids}-title`} className="sr-only">{t("tabSearch")}</h2>
      <div role="search" className="field">
        <SearchIcon />
        <input
          type="search"
          aria-label={t("searchLabel")}
          placeholder={settings.enabled_module?.search?.placeholder || t("searchPlaceholder")}
          value={query}
          onInput={(e) => setQuery(e.currentTarget.value)}
        />
      </div>
      <p className="status" role="status">{status}</p>
      <ol className="results">
        {search.hits.map((hit, i) => {
          const href = safeLink(hit._source?.url, endpoint);
          return (
            <li key={hit._id ?? i}>
              {href ? (
                <a href={href} target="_blank" rel="noopener noreferrer"><ResultBody hit={hit} t={t} /></a>
              ) : (
                <div><ResultBody hit={hit} t={t} /></div>
              )}
            </li>
          );
        })}
      </ol>
    </section>
  );
}
