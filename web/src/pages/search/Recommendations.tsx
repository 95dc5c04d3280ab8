import { useQuery } from "@tanstack/react-query";
import { Link } from "react-router";
import { countDocuments } from "../../api/documents";
import { getRecommendations, type RecommendCard } from "../../api/search";
import { ErrorMessage } from "../../app/ErrorMessage";
import { useI18n } from "../../i18n";
import { hasPermission, usePermissions } from "../admin/permissions";
import { SourceIcon } from "./SourceIcon";
import { queryKeys } from "../../app/queryKeys";

/** Only web links and this console's own paths are followed. */
export function safeLink(url: string | undefined): string | null {
  const value = (url ?? "").trim();
  if (/^https?:\/\//i.test(value)) return value;
  if (value.startsWith("/") && !value.startsWith("//")) return value;
  return null;
}

function Card({ card }: { card: RecommendCard }) {
  const href = safeLink(card.url);
  return (
    <li className="recommendation">
      <SourceIcon icon={card.icon} label={card.category || card.title} />
      <div>
        {href ? (
          <a href={href} target="_blank" rel="noopener noreferrer">
            {card.title}
          </a>
        ) : (
          <span>{card.title}</span>
        )}
        {card.description && <p className="muted small">{card.description}</p>}
      </div>
    </li>
  );
}

/**
 * What the server recommends while the search box is empty; where the user
 * may read no document at all, that there is none yet and where to add some.
 */
export function Recommendations() {
  const { t } = useI18n();
  const recommend = useQuery({
    queryKey: queryKeys.search.recommend,
    queryFn: ({ signal }) => getRecommendations(signal),
    staleTime: 300_000,
  });
  const documents = useQuery({
    queryKey: queryKeys.search.documentCount,
    queryFn: ({ signal }) => countDocuments(signal),
    staleTime: 60_000,
  });
  const mayAddDatasource = hasPermission(usePermissions(), "ruvo#datasource/create");
  const cards = recommend.data?.recommendations ?? [];
  if (documents.data === 0) {
    return (
      <section className="empty-state" aria-labelledby="search-empty-title">
        <h2 id="search-empty-title">{t("search.noDocumentsTitle")}</h2>
        <p className="muted">{t("search.noDocumentsHint")}</p>
        {mayAddDatasource && (
          <p>
            <Link className="button primary" to="/admin/datasources/new">{t("search.addDatasource")}</Link>
          </p>
        )}
      </section>
    );
  }
  return (
    <section className="empty-state" aria-labelledby="search-empty-title">
      <h2 id="search-empty-title">{t("search.emptyTitle")}</h2>
      <p className="muted">{t("search.emptyHint")}</p>
      <ErrorMessage error={recommend.error} />
      {cards.length > 0 && (
        <>
          <h3>{t("search.recommended")}</h3>
          <ul className="recommendations">
            {cards.map((card, index) => (
              <Card key={`${index}-${card.url}`} card={card} />
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
