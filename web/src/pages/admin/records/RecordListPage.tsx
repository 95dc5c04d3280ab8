import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { Link, useSearchParams } from "react-router";
import { totalOf } from "../../../api/client";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { AdminError } from "./AdminError";
import { ConfirmDialog } from "./ConfirmDialog";
import type { RecordType } from "./types";
import { useDelete } from "./useDelete";

const pageSize = 20;

/** Any record family's list: a search, one page of rows, editing and deleting. */
export function RecordListPage<T extends object>({ type }: { type: RecordType<T> }) {
  const { t } = useI18n();
  const [params, setParams] = useSearchParams();
  const query = params.get("q") ?? "";
  const page = Math.max(1, Number(params.get("page")) || 1);
  const [draft, setDraft] = useState(query);
  const queryKey = ["admin", type.key, "list"] as const;
  const list = useQuery({
    queryKey: [...queryKey, query, page],
    queryFn: ({ signal }) => type.routes.search({ query, from: (page - 1) * pageSize, size: pageSize }, signal),
    placeholderData: keepPreviousData,
  });
  const removal = useDelete<T>(queryKey, type.routes.remove);
  const hits = list.data?.hits?.hits ?? [];
  const total = list.data ? totalOf(list.data) : 0;
  const pages = Math.max(1, Math.ceil(total / pageSize));

  const search = (event: FormEvent) => {
    event.preventDefault();
    setParams(draft.trim() ? { q: draft.trim() } : {});
  };
  const goTo = (next: number) => {
    const p: Record<string, string> = { page: String(next) };
    if (query) p.q = query;
    setParams(p);
  };

  return (
    <div className="page admin-page">
      <div className="admin-head">
        <h1>{t(type.title)}</h1>
        <Link className="button primary" to={`/admin/${type.key}/new`}>
          {t("admin.list.new", { name: t(type.singular) })}
        </Link>
      </div>
      {type.intro && <p className="muted">{t(type.intro)}</p>}
      <form role="search" className="admin-search" onSubmit={search}>
        <label className="compact grow">
          <span className="visually-hidden">{t("admin.list.searchLabel", { name: t(type.title) })}</span>
          <input type="search" value={draft} placeholder={t("admin.list.searchPlaceholder")} onChange={(e) => setDraft(e.target.value)} />
        </label>
        <button type="submit">{t("admin.list.search")}</button>
      </form>
      {list.isPending && <p role="status" className="loading">{t("common.loading")}</p>}
      {list.isError && <AdminError error={list.error} />}
      {list.isSuccess && hits.length === 0 && (
        <p className="empty card">{query ? t("admin.list.noMatch", { query }) : t("admin.list.empty", { name: t(type.title) })}</p>
      )}
      {hits.length > 0 && (
        <div className="table-wrap">
          <table className="records">
            <caption className="visually-hidden">{t(type.title)}</caption>
            <thead>
              <tr>
                <th scope="col">{t("admin.list.name")}</th>
                {type.columns.map((c) => (
                  <th scope="col" key={c.label}>{t(c.label)}</th>
                ))}
                <th scope="col"><span className="visually-hidden">{t("admin.list.actions")}</span></th>
              </tr>
            </thead>
            <tbody>
              {hits.map((hit) => {
                const name = type.nameOf(hit._source) || hit._id;
                return (
                  <tr key={hit._id}>
                    <th scope="row">
                      <Link to={`/admin/${type.key}/${encodeURIComponent(hit._id)}`}>{name}</Link>
                    </th>
                    {type.columns.map((c) => (
                      <td key={c.label} data-label={t(c.label)}>{c.render(hit._source, hit._id)}</td>
                    ))}
                    <td className="actions">
                      {(type.canDelete?.(hit._source) ?? true) && (
                        <button type="button" className="ghost danger" onClick={() => removal.ask(hit._id, hit._source)}>
                          {t("common.delete")}
                          <span className="visually-hidden"> {name}</span>
                        </button>
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      {pages > 1 && (
        <nav className="pager row" aria-label={t("admin.list.pages")}>
          <button type="button" disabled={page <= 1} onClick={() => goTo(page - 1)}>{t("admin.list.previous")}</button>
          <span aria-current="page">{t("admin.list.pageOf", { page, pages })}</span>
          <button type="button" disabled={page >= pages} onClick={() => goTo(page + 1)}>{t("admin.list.next")}</button>
        </nav>
      )}
      <ConfirmDialog
        open={!!removal.pending}
        title={t("admin.delete.title", { name: t(type.singular) })}
        message={t("admin.delete.message", { name: removal.pending ? type.nameOf(removal.pending.record) || removal.pending.id : "" })}
        confirmLabel={t("common.delete")}
        busy={removal.mutation.isPending}
        onConfirm={removal.confirm}
        onCancel={removal.cancel}
      >
        <ErrorMessage error={removal.mutation.error} />
      </ConfirmDialog>
    </div>
  );
}
