import { useQuery } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { fetchRawContent, rawContentPath } from "../../api/documents";
import { ErrorMessage } from "../../app/ErrorMessage";
import { useI18n } from "../../i18n";
import { formatSize } from "./format";
import { queryKeys } from "../../app/queryKeys";

const maxShown = 2 * 1024 * 1024;

type Raw =
  | { kind: "text"; text: string; type: string }
  | { kind: "image"; blob: Blob; type: string }
  | { kind: "other"; type: string; size: number };

/** Text kinds shown as text; HTML and SVG among them, never rendered. */
export function rawKind(type: string): "text" | "image" | "other" {
  const base = type.split(";")[0]!.trim().toLowerCase();
  if (base.startsWith("text/") || /^application\/(json|xml|x-yaml|yaml|javascript|x-sh|sql)$/.test(base) || base.endsWith("+json") || base.endsWith("+xml")) {
    return "text";
  }
  // SVG can carry scripts; it is only shown through an <img>, which never runs them.
  if (/^image\/(png|jpe?g|gif|webp|avif|bmp|svg\+xml)$/.test(base)) return "image";
  return "other";
}

async function loadRaw(id: string, title: string | undefined, signal: AbortSignal): Promise<Raw> {
  const response = await fetchRawContent(id, title, signal);
  const type = response.headers.get("Content-Type") ?? "application/octet-stream";
  const length = Number(response.headers.get("Content-Length") ?? "0");
  const kind = rawKind(type);
  if (kind === "other" || length > maxShown) {
    await response.body?.cancel();
    return { kind: "other", type, size: length };
  }
  const blob = await response.blob();
  if (blob.size > maxShown) return { kind: "other", type, size: blob.size };
  if (kind === "image") return { kind: "image", blob, type };
  return { kind: "text", text: await blob.text(), type };
}

function ImageBlob({ blob }: { blob: Blob }) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    const made = URL.createObjectURL(blob);
    setUrl(made);
    return () => URL.revokeObjectURL(made);
  }, [blob]);
  return url ? <img className="raw-image" src={url} alt="" /> : null;
}

/**
 * A document's stored bytes: text as text, images as images; a file the page
 * cannot show (a PDF, a word-processor file) by the text extracted from it
 * when the document has one, and always by the links to it.
 */
export function RawContent({ id, title, extracted }: { id: string; title?: string; extracted?: string }) {
  const { t, language } = useI18n();
  const raw = useQuery({
    queryKey: queryKeys.rawDocument(id),
    queryFn: ({ signal }) => loadRaw(id, title, signal),
    staleTime: 60_000,
  });
  const href = rawContentPath(id, title);
  return (
    <section className="raw card" aria-labelledby="raw-title" aria-busy={raw.isPending}>
      <div className="raw-head">
        <h2 id="raw-title">{t("search.document.raw")}</h2>
        <div className="row">
          <a className="button" href={href} target="_blank" rel="noopener noreferrer">
            {t("search.document.openRaw")}
          </a>
          <a className="button" href={href} download>
            {t("search.document.download")}
          </a>
        </div>
      </div>
      {raw.isPending && <p className="loading" role="status">{t("search.document.rawLoading")}</p>}
      <ErrorMessage error={raw.error} />
      {raw.data?.kind === "text" && (
        <pre className="raw-text" tabIndex={0} aria-labelledby="raw-title">{raw.data.text}</pre>
      )}
      {raw.data?.kind === "image" && <ImageBlob blob={raw.data.blob} />}
      {raw.data?.kind === "other" && (
        <p className="muted">
          {raw.data.size > maxShown
            ? t("search.document.rawTooLarge", { size: formatSize(raw.data.size, language) })
            : t("search.document.rawBinary", { type: raw.data.type })}
        </p>
      )}
      {raw.data?.kind === "other" && extracted?.trim() && (
        <>
          <h3 id="extracted-title">{t("search.document.extracted")}</h3>
          <pre className="raw-text" tabIndex={0} aria-labelledby="extracted-title">{extracted}</pre>
        </>
      )}
    </section>
  );
}
