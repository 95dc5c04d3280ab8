import { useQuery } from "@tanstack/react-query";
import { useEffect } from "react";
import { Link, useLocation, useNavigate, useParams } from "react-router";
import { ApiError } from "../../api/client";
import { getDocument, rawContentPath } from "../../api/documents";
import { ErrorMessage } from "../../app/ErrorMessage";
import { useI18n } from "../../i18n";
import { Markdown } from "../../markdown/Markdown";
import { formatSize, formatTime } from "./format";
import { RawContent } from "./RawContent";
import { SourceIcon } from "./SourceIcon";
import "./search.css";
import { queryKeys } from "../../app/queryKeys";

/** One document: its facts, its text and, when the server holds them, its stored bytes. */
export default function DocumentPage() {
  const { t, language } = useI18n();
  const { id = "" } = useParams();
  const location = useLocation();
  const navigate = useNavigate();
  const doc = useQuery({
    queryKey: queryKeys.document(id),
    queryFn: ({ signal }) => getDocument(id, signal),
    enabled: id !== "",
  });
  const source = doc.data?._source;
  const title = source?.title?.trim() || t("search.untitled");

  useEffect(() => {
    if (source) document.title = title;
  }, [source, title]);

  const back = (
    <p>
      <Link to="/search" onClick={(e) => {
        // Back to the very search the reader came from, with its page and filters.
        if (location.key !== "default") {
          e.preventDefault();
          navigate(-1);
        }
      }}>
        {t("search.document.back")}
      </Link>
    </p>
  );

  if (doc.isPending) return <div className="page document-page">{back}<p className="loading" role="status">{t("common.loading")}</p></div>;
  if (doc.isError || !source) {
    const missing = doc.error instanceof ApiError && doc.error.status === 404;
    return (
      <div className="page document-page">
        {back}
        {missing ? <p role="alert" className="error">{t("search.document.notFound")}</p> : <ErrorMessage error={doc.error} />}
      </div>
    );
  }

  const sourceName = source.source?.name || source.source?.id || "";
  const facts: [string, string][] = [
    [t("search.document.source"), sourceName],
    [t("search.document.category"), source.category ?? ""],
    [t("search.document.type"), source.type ?? ""],
    [t("search.document.updated"), formatTime(source.updated, language)],
    [t("search.document.created"), formatTime(source.created, language)],
    [t("search.document.size"), formatSize(source.size, language)],
    [t("search.document.tags"), (source.tags ?? []).join(", ")],
  ];

  return (
    <div className="page document-page">
      {back}
      <article aria-labelledby="document-title">
        <header className="document-head">
          <SourceIcon icon={source.icon || source.source?.icon} fallback={source.source?.icon} label={sourceName || title} />
          <h1 id="document-title">{title}</h1>
        </header>
        <dl className="facts">
          {facts.filter(([, value]) => value).map(([label, value]) => (
            <div key={label} className="fact">
              <dt>{label}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
        {source.summary && (
          <section className="card doc-section" aria-labelledby="summary-title">
            <h2 id="summary-title">{t("search.document.summary")}</h2>
            <p className="plain">{source.summary}</p>
          </section>
        )}
        {source.metadata?.url_is_raw_content === true ? (
          <RawContent id={source.id || id} title={source.title} extracted={source.content} />
        ) : (
          <section className="card doc-section" aria-labelledby="content-title">
            <div className="raw-head">
              <h2 id="content-title">{t("search.document.content")}</h2>
              <a className="button" href={rawContentPath(source.id || id, source.title)}
                target="_blank" rel="noopener noreferrer">
                {t("search.openOriginal")}
              </a>
            </div>
            {source.content ? <Markdown text={source.content} /> : <p className="muted">{t("search.document.noContent")}</p>}
          </section>
        )}
      </article>
    </div>
  );
}
