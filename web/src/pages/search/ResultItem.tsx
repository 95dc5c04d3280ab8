import { Link } from "react-router";
import type { SearchHit } from "../../api/client";
import { rawContentPath } from "../../api/documents";
import type { SearchDocument } from "../../api/search";
import { useI18n } from "../../i18n";
import { Highlight } from "../../markdown/Markdown";
import { formatTime } from "./format";
import { excerpt, highlightHTML, plainFragment } from "./highlight";
import { SourceIcon } from "./SourceIcon";

function firstFragment(hit: SearchHit<SearchDocument>, ...fields: string[]): string | undefined {
  for (const field of fields) {
    const fragment = hit.highlight?.[field]?.[0];
    if (fragment) return fragment;
  }
  return undefined;
}

/** One hit: icon, title, highlighted snippet, source, time and the link to the original. */
export function ResultItem({ hit }: { hit: SearchHit<SearchDocument> }) {
  const { t, language } = useI18n();
  const doc = hit._source;
  const id = doc.id || hit._id;
  const title = doc.title?.trim() || t("search.untitled");
  const titleFragment = firstFragment(hit, "title");
  const snippetFragment = firstFragment(hit, "content", "summary");
  const plainSnippet = excerpt(doc.summary || doc.content || "");
  const time = formatTime(doc.updated || doc.created, language);
  const sourceName = doc.source?.name || doc.source?.id || "";
  const isAssistant = (hit as { _index?: string })._index === "assistant";

  return (
    <article className="result" aria-labelledby={`result-${id}`}>
      <SourceIcon icon={doc.icon || doc.source?.icon} fallback={doc.source?.icon} label={sourceName || title} />
      <div className="result-body">
        <h3 id={`result-${id}`} className="result-title">
          {isAssistant ? (
            <Link to="/chat" aria-label={t("search.askAssistant", { name: title })}>{title}</Link>
          ) : (
            <Link to={`/document/${encodeURIComponent(id)}`}>
              {titleFragment ? <Highlight fragment={highlightHTML(titleFragment)} /> : title}
            </Link>
          )}
        </h3>
        {snippetFragment ? (
          <p className="snippet">
            <Highlight fragment={highlightHTML(excerpt(snippetFragment, 400))} />
          </p>
        ) : (
          plainSnippet && <p className="snippet">{plainSnippet}</p>
        )}
        <p className="result-meta muted">
          {isAssistant ? <span>{t("search.assistant")}</span> : sourceName && <span>{sourceName}</span>}
          {doc.category && <span>{doc.category}</span>}
          {time && <time dateTime={doc.updated || doc.created}>{time}</time>}
          {!isAssistant && (
            <a
              href={rawContentPath(id, doc.title)}
              target="_blank"
              rel="noopener noreferrer"
              aria-label={t("search.openOriginalOf", { title: plainFragment(titleFragment ?? title) })}
            >
              {t("search.openOriginal")}
            </a>
          )}
        </p>
      </div>
    </article>
  );
}
