import { useState, type FormEvent, type ReactNode } from "react";
import { Link, useSearchParams } from "react-router";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n, type CatalogueKey } from "../../../i18n";
import { AdminError } from "./AdminError";
import { ConfirmDialog } from "./ConfirmDialog";
import type { Column } from "./types";
import type { useDelete } from "./useDelete";

export interface Row<T> {
  id: string;
  record: T;
}

interface TableProps<T> {
  /** Catalogue key of the list's title, read out as the table's caption. */
  title: CatalogueKey;
  rows: Row<T>[];
  columns: Column<T>[];
  nameOf: (record: T, id: string) => string;
  /** The record's own page, which its name then links to. */
  hrefOf?: (id: string) => string;
  /** The buttons of a row (delete, start, revoke…), given the row's name. */
  actions?: (row: Row<T>, name: string) => ReactNode;
}

/** The rows of a record list: the name as row header, the columns, the row's actions. */
export function RecordTable<T>({ title, rows, columns, nameOf, hrefOf, actions }: TableProps<T>) {
  const { t } = useI18n();
  return (
    <div className="table-wrap">
      <table className="records">
        <caption className="visually-hidden">{t(title)}</caption>
        <thead>
          <tr>
            <th scope="col">{t("admin.list.name")}</th>
            {columns.map((c) => (
              <th scope="col" key={c.label}>{t(c.label)}</th>
            ))}
            {actions && <th scope="col"><span className="visually-hidden">{t("admin.list.actions")}</span></th>}
          </tr>
        </thead>
        <tbody>
          {rows.map((row) => {
            const name = nameOf(row.record, row.id) || row.id;
            return (
              <tr key={row.id}>
                <th scope="row">{hrefOf ? <Link to={hrefOf(row.id)}>{name}</Link> : name}</th>
                {columns.map((c) => (
                  <td key={c.label} data-label={t(c.label)}>{c.render(row.record, row.id)}</td>
                ))}
                {actions && <td className="actions">{actions(row, name)}</td>}
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

interface StateProps {
  list: { isPending: boolean; isError: boolean; isSuccess: boolean; error: unknown };
  count: number;
  /** What an empty list says. */
  empty: string;
}

/** A list's loading line, its failure, or what it says when it has nothing. */
export function ListState({ list, count, empty }: StateProps) {
  const { t } = useI18n();
  return (
    <>
      {list.isPending && <p role="status" className="loading">{t("common.loading")}</p>}
      {list.isError && <AdminError error={list.error} />}
      {list.isSuccess && count === 0 && <p className="empty card">{empty}</p>}
    </>
  );
}

/** Previous and next page of a list, with where it stands. */
export function Pager({ page, pages, onGo }: { page: number; pages: number; onGo: (page: number) => void }) {
  const { t } = useI18n();
  if (pages <= 1) return null;
  return (
    <nav className="pager row" aria-label={t("admin.list.pages")}>
      <button type="button" disabled={page <= 1} onClick={() => onGo(page - 1)}>{t("admin.list.previous")}</button>
      <span aria-current="page">{t("admin.list.pageOf", { page, pages })}</span>
      <button type="button" disabled={page >= pages} onClick={() => onGo(page + 1)}>{t("admin.list.next")}</button>
    </nav>
  );
}

interface DeleteProps<T> {
  removal: ReturnType<typeof useDelete<T>>;
  title: string;
  /** The question, given the name of the record waiting for it. */
  message: (record: T, id: string) => string;
  confirmLabel: string;
}

/** The confirmation of a pending delete, with the server's refusal when it comes. */
export function DeleteDialog<T>({ removal, title, message, confirmLabel }: DeleteProps<T>) {
  return (
    <ConfirmDialog
      open={!!removal.pending}
      title={title}
      message={removal.pending ? message(removal.pending.record, removal.pending.id) : ""}
      confirmLabel={confirmLabel}
      busy={removal.mutation.isPending}
      onConfirm={removal.confirm}
      onCancel={removal.cancel}
    >
      <ErrorMessage error={removal.mutation.error} />
    </ConfirmDialog>
  );
}

/** A paged list's search text and page, kept in the address ("?q=…&page=…"), and the text being typed. */
export function useListParams() {
  const [params, setParams] = useSearchParams();
  const query = params.get("q") ?? "";
  const page = Math.max(1, Number(params.get("page")) || 1);
  const [draft, setDraft] = useState(query);
  return {
    query,
    page,
    draft,
    setDraft,
    search: () => setParams(draft.trim() ? { q: draft.trim() } : {}),
    goTo: (next: number) => setParams({ page: String(next), ...(query ? { q: query } : {}) }),
  };
}

/** The search field above a list. */
export function ListSearch({ label, params }: { label: string; params: ReturnType<typeof useListParams> }) {
  const { t } = useI18n();
  const submit = (event: FormEvent) => {
    event.preventDefault();
    params.search();
  };
  return (
    <form role="search" className="admin-search" onSubmit={submit}>
      <label className="compact grow">
        <span className="visually-hidden">{label}</span>
        <input type="search" value={params.draft} placeholder={t("admin.list.searchPlaceholder")} onChange={(e) => params.setDraft(e.target.value)} />
      </label>
      <button type="submit">{t("admin.list.search")}</button>
    </form>
  );
}
