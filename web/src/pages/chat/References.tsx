import { Link } from "react-router";
import { webLink } from "../../app/links";
import { useI18n } from "../../i18n";
import type { SourceDoc } from "./reply";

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
          const source = webLink(doc.url);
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
