import { keepPreviousData, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { totalOf } from "../../../api/client";
import {
  installedRoute,
  installServerExtension,
  reindexServerExtensions,
  searchServerExtensions,
  type ServerExtension,
} from "../../../api/store";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { hasPermission, usePermissions } from "../permissions";
import { AdminError } from "../records/AdminError";

const pageSize = 20;
const listKey = ["admin", "store", "list"] as const;
const types = ["datasource", "connector", "assistant", "mcp", "llm-provider"];

/** Only images by address: an icon is shown, never run. */
function safeIcon(icon: string | undefined): string | undefined {
  return icon && /^(https?:\/\/|\/|data:image\/(png|jpeg|gif|webp);)/i.test(icon) ? icon : undefined;
}

/** The server extensions of the store, searched and installed. */
export function StorePage() {
  const { t } = useI18n();
  const permissions = usePermissions();
  const [params, setParams] = useSearchParams();
  const query = params.get("q") ?? "";
  const page = Math.max(1, Number(params.get("page")) || 1);
  const [draft, setDraft] = useState(query);
  const queryClient = useQueryClient();
  const list = useQuery({
    queryKey: [...listKey, query, page],
    queryFn: ({ signal }) => searchServerExtensions({ query, from: (page - 1) * pageSize, size: pageSize }, signal),
    placeholderData: keepPreviousData,
  });
  const reindex = useMutation({
    mutationFn: reindexServerExtensions,
    onSuccess: () => queryClient.invalidateQueries({ queryKey: listKey }),
  });
  const hits = list.data?.hits?.hits ?? [];
  const total = list.data ? totalOf(list.data) : 0;
  const pages = Math.max(1, Math.ceil(total / pageSize));
  const canInstall = hasPermission(permissions, "ruvo#store:extensions/install");
  const canReindex = hasPermission(permissions, "ruvo#store:extensions/reindex");

  const search = (event: FormEvent) => {
    event.preventDefault();
    setParams(draft.trim() ? { q: draft.trim() } : {});
  };
  const goTo = (next: number) => setParams({ page: String(next), ...(query ? { q: query } : {}) });

  return (
    <div className="page admin-page">
      <div className="admin-head">
        <h1>{t("admin.store.title")}</h1>
        {canReindex && (
          <button type="button" onClick={() => reindex.mutate()} disabled={reindex.isPending}>
            {t("admin.store.reindex")}
          </button>
        )}
      </div>
      <p className="muted">{t("admin.store.intro")}</p>
      {reindex.isSuccess && <p role="status" className="saved">{t("admin.store.reindexed", { count: reindex.data.count })}</p>}
      <ErrorMessage error={reindex.error} />
      <form role="search" className="admin-search" onSubmit={search}>
        <label className="compact grow">
          <span className="visually-hidden">{t("admin.store.searchLabel")}</span>
          <input type="search" value={draft} placeholder={t("admin.list.searchPlaceholder")} onChange={(e) => setDraft(e.target.value)} />
        </label>
        <button type="submit">{t("admin.list.search")}</button>
      </form>
      {list.isPending && <p role="status" className="loading">{t("common.loading")}</p>}
      {list.isError && <AdminError error={list.error} />}
      {list.isSuccess && hits.length === 0 && (
        <p className="empty card">{query ? t("admin.list.noMatch", { query }) : t("admin.store.empty")}</p>
      )}
      {hits.length > 0 && (
        <ul className="store-list">
          {hits.map((hit) => (
            <StoreItem key={hit._id} id={hit._source.id || hit._id} item={hit._source} canInstall={canInstall} />
          ))}
        </ul>
      )}
      {pages > 1 && (
        <nav className="pager row" aria-label={t("admin.list.pages")}>
          <button type="button" disabled={page <= 1} onClick={() => goTo(page - 1)}>{t("admin.list.previous")}</button>
          <span aria-current="page">{t("admin.list.pageOf", { page, pages })}</span>
          <button type="button" disabled={page >= pages} onClick={() => goTo(page + 1)}>{t("admin.list.next")}</button>
        </nav>
      )}
    </div>
  );
}

function StoreItem({ id, item, canInstall }: { id: string; item: ServerExtension; canInstall: boolean }) {
  const { t } = useI18n();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const install = useMutation({
    mutationFn: () => installServerExtension(id),
    onSuccess: (reply) => {
      void queryClient.invalidateQueries({ queryKey: ["admin"] });
      const route = installedRoute(reply.redirect_url);
      if (route) navigate(route);
    },
  });
  const name = item.name || id;
  const icon = safeIcon(item.icon);
  const type = item.type && types.includes(item.type) ? t(`admin.store.types.${item.type}`) : item.type;
  const headingId = `store-${id}`;
  return (
    <li className="card store-item">
      {icon ? <img src={icon} alt="" width={40} height={40} className="store-icon" /> : <span className="store-icon" aria-hidden="true" />}
      <div className="store-body">
        <h2 id={headingId}>{name}</h2>
        {item.description && <p>{item.description}</p>}
        <p className="muted store-facts">
          {type && <span className="badge">{type}</span>}
          {item.developer?.name && <span>{t("admin.store.by", { name: item.developer.name })}</span>}
          {item.version?.number && <span>{t("admin.store.version", { version: item.version.number })}</span>}
          <span>{t("admin.store.installs", { count: item.stats?.installs ?? 0 })}</span>
        </p>
        <ErrorMessage error={install.error} />
        {install.isSuccess && !installedRoute(install.data.redirect_url) && (
          <p role="status" className="saved">{t("admin.store.installed")}</p>
        )}
      </div>
      {canInstall && (
        <button type="button" className="primary" onClick={() => install.mutate()} disabled={install.isPending}>
          {install.isPending ? t("admin.store.installing") : t("admin.store.install")}
          <span className="visually-hidden"> {name}</span>
        </button>
      )}
    </li>
  );
}
