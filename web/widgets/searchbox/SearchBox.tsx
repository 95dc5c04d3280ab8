// The search box: suggestions and results in a panel under the field, with
// the keyboard paths of a combobox (arrows, Enter, Escape). Picking a result,
// or a suggested title that names its document, opens the document.
import { useId, useMemo, useState, type KeyboardEvent } from "react";
import type { SearchHit } from "../../src/api/client";
import type { SearchDocument } from "../../src/api/search";
import type { WidgetApi, WidgetSettings } from "../../src/api/widget";
import type { WidgetText } from "../shared/i18n";
import { safeLink } from "../shared/links";
import { ResultBody } from "../shared/Result";
import { SearchIcon } from "../shared/SearchIcon";
import { offersFullView } from "../shared/settings";
import { searchStatus, useSearch } from "../shared/useSearch";

type Option = { kind: "suggestion"; text: string; url?: string } | { kind: "result"; hit: SearchHit<SearchDocument> };

interface Props {
  api: WidgetApi;
  settings: WidgetSettings;
  endpoint: string;
  t: WidgetText;
  onMore(query: string): void;
}

export function SearchBox({ api, settings, endpoint, t, onMore }: Props) {
  const [query, setQuery] = useState("");
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const search = useSearch(api, query, 6, true);
  const ids = useId();
  const listId = `${ids}-list`;
  const options = useMemo<Option[]>(
    () => [
      ...search.suggestions.map((s) => ({ kind: "suggestion" as const, ...s })),
      ...search.hits.map((hit) => ({ kind: "result" as const, hit })),
    ],
    [search.suggestions, search.hits],
  );
  const shown = open && query.trim() !== "";
  const optionId = (i: number) => `${ids}-option-${i}`;

  const choose = (option: Option | undefined) => {
    if (!option) return;
    const link = safeLink(option.kind === "suggestion" ? option.url : option.hit._source?.url, endpoint);
    if (link) {
      window.open(link, "_blank", "noopener,noreferrer");
      return;
    }
    // A suggestion without its document is searched for.
    if (option.kind === "suggestion") {
      setQuery(option.text);
      setActive(-1);
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    const count = options.length;
    switch (event.key) {
      case "ArrowDown":
        event.preventDefault();
        setOpen(true);
        if (count) setActive((i) => (i + 1) % count);
        break;
      case "ArrowUp":
        event.preventDefault();
        setOpen(true);
        if (count) setActive((i) => (i <= 0 ? count - 1 : i - 1));
        break;
      case "Enter":
        if (shown && active >= 0) {
          event.preventDefault();
          choose(options[active]);
        }
        break;
      case "Escape":
        if (shown) {
          event.preventDefault();
          setOpen(false);
          setActive(-1);
        } else if (query) {
          event.preventDefault();
          setQuery("");
        }
        break;
    }
  };

  const suggestionCount = search.suggestions.length;
  const group = (kind: Option["kind"], label: string) => {
    const start = kind === "suggestion" ? 0 : suggestionCount;
    const items = options.slice(start, kind === "suggestion" ? suggestionCount : options.length);
    if (!items.length) return null;
    return (
      <li role="presentation" className="group">
        <span className="group-label" id={`${ids}-${kind}`} aria-hidden="true">{label}</span>
        <ul role="group" aria-labelledby={`${ids}-${kind}`}>
          {items.map((option, n) => {
            const i = start + n;
            return (
              <li
                key={i}
                id={optionId(i)}
                role="option"
                aria-selected={i === active}
                className={`option ${option.kind}${i === active ? " active" : ""}`}
                onMouseDown={(e) => e.preventDefault()}
                onMouseEnter={() => setActive(i)}
                onClick={() => choose(option)}
              >
                {option.kind === "suggestion" ? option.text : <ResultBody hit={option.hit} t={t} />}
              </li>
            );
          })}
        </ul>
      </li>
    );
  };

  const placeholder = settings.enabled_module?.search?.placeholder || t("searchPlaceholder");
  const status = searchStatus(search, query, t);
  return (
    <div className="searchbox" role="search">
      <div className="field">
        <SearchIcon />
        <input
          type="search"
          role="combobox"
          aria-label={t("searchLabel")}
          aria-autocomplete="list"
          aria-expanded={shown && options.length > 0}
          aria-controls={listId}
          aria-activedescendant={shown && active >= 0 ? optionId(active) : undefined}
          autoComplete="off"
          spellCheck={false}
          placeholder={placeholder}
          value={query}
          onInput={(e) => {
            setQuery(e.currentTarget.value);
            setOpen(true);
            setActive(-1);
          }}
          onFocus={() => setOpen(true)}
          onBlur={() => setOpen(false)}
          onKeyDown={onKeyDown}
        />
      </div>
      <div className="panel" hidden={!shown}>
        <ul id={listId} role="listbox" aria-label={t("results")}>
          {group("suggestion", t("suggestions"))}
          {group("result", t("results"))}
        </ul>
        <p className="status" role="status">{shown ? status : ""}</p>
        {offersFullView(settings) && (
          <button
            type="button"
            className="more"
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => onMore(query.trim())}
          >
            {t("more")}
          </button>
        )}
      </div>
    </div>
  );
}
