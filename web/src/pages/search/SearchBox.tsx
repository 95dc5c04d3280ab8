import { useQuery } from "@tanstack/react-query";
import { useEffect, useId, useState, type FormEvent, type KeyboardEvent } from "react";
import { suggestDocuments, type Suggestion } from "../../api/search";
import { useI18n } from "../../i18n";
import { typingDelay, useDebounced } from "./useDebounced";
import { queryKeys } from "../../app/queryKeys";

const suggestionCount = 8;

/** The document a title suggestion stands for, when the server named it. */
function documentOf(suggestion: Suggestion): string | undefined {
  const id = (suggestion.payload as { id?: unknown } | undefined)?.id;
  return typeof id === "string" && id ? id : undefined;
}

/**
 * The query field as a combobox: document titles are suggested while typing,
 * the arrows move through them, Enter opens the chosen document (through
 * `onOpen`; a suggestion that names none is searched for), Escape closes the
 * list.
 */
export function SearchBox({ value, onSearch, onOpen }: {
  value: string;
  onSearch: (query: string) => void;
  onOpen?: (documentId: string) => void;
}) {
  const { t } = useI18n();
  const [text, setText] = useState(value);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const listId = useId();
  const optionId = (index: number) => `${listId}-option-${index}`;

  // A search opened from a link or the history shows its own words.
  useEffect(() => setText(value), [value]);

  const typed = useDebounced(text.trim(), typingDelay);
  const suggest = useQuery({
    queryKey: queryKeys.search.suggest(typed),
    queryFn: ({ signal }) => suggestDocuments(typed, suggestionCount, signal),
    enabled: open && typed.length > 0,
    staleTime: 30_000,
  });
  const suggestions = open && typed ? (suggest.data?.suggestions ?? []) : [];
  const expanded = suggestions.length > 0;

  useEffect(() => setActive(-1), [typed]);

  const choose = (query: string) => {
    setText(query);
    setOpen(false);
    setActive(-1);
    onSearch(query.trim());
  };
  const pick = (chosen: Suggestion) => {
    const id = documentOf(chosen);
    if (!id || !onOpen) return choose(chosen.suggestion);
    setOpen(false);
    setActive(-1);
    onOpen(id);
  };
  const submit = (event: FormEvent) => {
    event.preventDefault();
    const chosen = active >= 0 ? suggestions[active] : undefined;
    if (chosen) pick(chosen);
    else choose(text);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      if (!open) {
        setOpen(true);
        return;
      }
      if (!suggestions.length) return;
      const step = event.key === "ArrowDown" ? 1 : -1;
      // -1 is the typed text itself, between the last and the first suggestion.
      setActive((index) => {
        const next = index + step;
        if (next >= suggestions.length) return -1;
        if (next < -1) return suggestions.length - 1;
        return next;
      });
    } else if (event.key === "Escape") {
      if (expanded) {
        event.preventDefault();
        setOpen(false);
        setActive(-1);
      }
    }
  };

  return (
    <form role="search" className="search-box" onSubmit={submit}>
      <label htmlFor={`${listId}-input`} className="visually-hidden">
        {t("search.searchLabel")}
      </label>
      <div className="combobox">
        <input
          id={`${listId}-input`}
          type="search"
          role="combobox"
          autoComplete="off"
          spellCheck={false}
          aria-autocomplete="list"
          aria-expanded={expanded}
          aria-controls={listId}
          aria-activedescendant={expanded && active >= 0 ? optionId(active) : undefined}
          placeholder={t("search.placeholder")}
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            setOpen(true);
          }}
          onKeyDown={onKeyDown}
          onBlur={() => setOpen(false)}
          onFocus={() => text && setOpen(true)}
        />
        <ul id={listId} role="listbox" aria-label={t("search.suggestions")} className="suggestions" hidden={!expanded}>
          {suggestions.map((s, index) => (
            <li
              key={`${index}-${s.suggestion}`}
              id={optionId(index)}
              role="option"
              aria-selected={index === active}
              className={index === active ? "active" : undefined}
              // Keeps the focus in the field, so the blur does not close the list first.
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => pick(s)}
            >
              <span className="suggestion-text">{s.suggestion}</span>
              {s.source && <span className="muted suggestion-source">{s.source}</span>}
            </li>
          ))}
        </ul>
      </div>
      <button type="submit" className="primary">
        {t("search.submit")}
      </button>
      <p className="visually-hidden" role="status" aria-live="polite">
        {expanded ? t("search.suggestionCount", { count: suggestions.length }) : ""}
      </p>
    </form>
  );
}
