import { Link } from "react-router";
import { useI18n } from "../../i18n";
import type { SourceDoc } from "./reply";

/** Only web links leave the console; anything else (javascript:, data:) is not linked. */
export function safeSourceUrl(url: string | undefined): string | null {
  if (!url) return null;
  try {
    const parsed = new URL(url);
    return parsed.protocol === "http:" || parsed.protocol === "https:" ? parsed.href : null;
  } catch {
    return null;
  }
}

/** The documents a reply rests on: each opens in the console, and at its source when that is a web page. */
export function References({ docs }: { docs: SourceDoc[] }) {
  const { t } = useI18n();
  if (docs.length === 0) return null;
  return (
    <section className="references" aria-label={t("chat.references")}>
      <h3>{t("chat.references")}</h3>
      <ol>
        {docs.map((doc, index) => {
          const title = doc.title || doc.id || doc.url || "";
          const source = safeSourceUrl(doc.url);
          return (
            <li key={`${doc.id ?? doc.url ?? ""}-${index}`}>
              {doc.id ? (
                <Link to={`/document/${encodeURIComponent(doc.id)}`} aria-label={t("chat.openDocument", { title })}>
                  {title}
                </Link>
              ) : (
                <span>{title}</span>
              )}
              {source && (
                <>
                  {" · "}
                  <a href={source} target="_blank" rel="noopener noreferrer">{t("chat.openSource")}</a>
                </>
              )}
              {doc.explain && <span className="muted"> — {doc.explain}</span>}
            </li>
          );
        })}
      </ol>
    </section>
  );
}
