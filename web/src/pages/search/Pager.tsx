import { useI18n } from "../../i18n";

/** Previous and next page, with where the reader is. */
export function Pager({ page, pages, onPage }: { page: number; pages: number; onPage: (page: number) => void }) {
  const { t } = useI18n();
  if (pages <= 1 && page <= 1) return null;
  return (
    <nav className="pager" aria-label={t("search.pages")}>
      <button type="button" onClick={() => onPage(page - 1)} disabled={page <= 1}>
        {t("search.previous")}
      </button>
      <span aria-current="page">{t("search.pageOf", { page, pages: Math.max(pages, page) })}</span>
      <button type="button" onClick={() => onPage(page + 1)} disabled={page >= pages}>
        {t("search.next")}
      </button>
    </nav>
  );
}
