import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { Link } from "react-router";
import { totalOf } from "../../../api/client";
import { useI18n } from "../../../i18n";
import { DeleteDialog, ListSearch, ListState, Pager, RecordTable, useListParams } from "./RecordTable";
import type { RecordType } from "./types";
import { useDelete } from "./useDelete";
import { queryKeys } from "../../../app/queryKeys";

const pageSize = 20;

/** Any record family's list: a search, one page of rows, editing and deleting. */
export function RecordListPage<T extends object>({ type }: { type: RecordType<T> }) {
  const { t } = useI18n();
  const params = useListParams();
  const { query, page } = params;
  const queryKey = queryKeys.admin.recordList(type.key);
  const list = useQuery({
    queryKey: [...queryKey, query, page],
    queryFn: ({ signal }) => type.routes.search({ query, from: (page - 1) * pageSize, size: pageSize }, signal),
    placeholderData: keepPreviousData,
  });
  const removal = useDelete<T>(queryKey, type.routes.remove);
  const hits = list.data?.hits?.hits ?? [];
  const total = list.data ? totalOf(list.data) : 0;
  const pages = Math.max(1, Math.ceil(total / pageSize));

  return (
    <div className="page admin-page">
      <div className="admin-head">
        <h1>{t(type.title)}</h1>
        <Link className="button primary" to={`/admin/${type.key}/new`}>
          {t("admin.list.new", { name: t(type.singular) })}
        </Link>
      </div>
      {type.intro && <p className="muted">{t(type.intro)}</p>}
      <ListSearch label={t("admin.list.searchLabel", { name: t(type.title) })} params={params} />
      <ListState
        list={list}
        count={hits.length}
        empty={query ? t("admin.list.noMatch", { query }) : t("admin.list.empty", { name: t(type.many) })}
      />
      {hits.length > 0 && (
        <RecordTable
          title={type.title}
          rows={hits.map((hit) => ({ id: hit._id, record: hit._source }))}
          columns={type.columns}
          nameOf={type.nameOf}
          hrefOf={(id) => `/admin/${type.key}/${encodeURIComponent(id)}`}
          actions={(row, name) =>
            (type.canDelete?.(row.record) ?? true) && (
              <button type="button" className="ghost danger" onClick={() => removal.ask(row.id, row.record)}>
                {t("common.delete")}
                <span className="visually-hidden"> {name}</span>
              </button>
            )
          }
        />
      )}
      <Pager page={page} pages={pages} onGo={params.goTo} />
      <DeleteDialog
        removal={removal}
        title={t("admin.delete.title", { name: t(type.singular) })}
        message={(record, id) => t("admin.delete.message", { name: type.nameOf(record) || id })}
        confirmLabel={t("common.delete")}
      />
    </div>
  );
}
