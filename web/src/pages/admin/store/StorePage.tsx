import { keepPreviousData, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { Link, NavLink, useNavigate } from "react-router";
import { totalOf } from "../../../api/client";
import {
  clientExtensionDownload,
  installedRoute,
  installServerExtension,
  reindexClientExtensions,
  reindexServerExtensions,
  searchClientExtensions,
  searchServerExtensions,
  type StoreItem,
} from "../../../api/store";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { isCatalogueKey, useI18n } from "../../../i18n";
import { hasPermission, usePermissions } from "../permissions";
import { ListSearch, ListState, Pager, useListParams } from "../records/RecordTable";
import { safeImage } from "./safe";
import { queryKeys } from "../../../app/queryKeys";

const pageSize = 20;
export type StoreKind = "server" | "client";
const types = ["datasource", "connector", "assistant", "mcp", "llm-provider"];

export const itemPath = (kind: StoreKind, id: string) => `/admin/store/${kind}/${encodeURIComponent(id)}`;

/** The name of a server template's type, or a client extension's type as the catalogue gives it. */
export function useTypeLabel() {
  const { t } = useI18n();
  return (kind: StoreKind, type: string | undefined) => {
    const key = `admin.store.types.${type}`;
    return kind === "server" && type && types.includes(type) && isCatalogueKey(key) ? t(key) : type;
  };
}

export function StoreIcon({ item }: { item: StoreItem }) {
  const icon = safeImage(item.icon);
  return icon ? <img src={icon} alt="" width={40} height={40} className="store-icon" /> : <span className="store-icon" aria-hidden="true" />;
}

/** The server templates (installed as records) and the client extensions (downloaded), each searched and paged. */
export function StorePage({ kind }: { kind: StoreKind }) {
  const { t } = useI18n();
  const permissions = usePermissions();
  const params = useListParams();
  const { query, page } = params;
  const search = kind === "server" ? searchServerExtensions : searchClientExtensions;
  const list = useQuery({
    queryKey: [...queryKeys.admin.store(kind), "list", query, page],
    queryFn: ({ signal }) => search({ query, from: (page - 1) * pageSize, size: pageSize }, signal),
    placeholderData: keepPreviousData,
  });
  const hits = list.data?.hits?.hits ?? [];
  const pages = Math.max(1, Math.ceil((list.data ? totalOf(list.data) : 0) / pageSize));
  const canInstall = hasPermission(permissions, "ruvo#store:extensions/install");
  const canReindex = hasPermission(permissions, "ruvo#store:extensions/reindex");

  return (
    <div className="page admin-page">
      <div className="admin-head">
        <h1>{t("admin.store.title")}</h1>
        {canReindex && kind === "server" && <ServerReindex />}
      </div>
      <nav className="store-kinds row" aria-label={t("admin.store.kinds")}>
        <NavLink to="/admin/store" end>{t("admin.store.server")}</NavLink>
        <NavLink to="/admin/store/client">{t("admin.store.client")}</NavLink>
      </nav>
      <p className="muted">{t(kind === "server" ? "admin.store.intro" : "admin.store.clientIntro")}</p>
      {canReindex && kind === "client" && <ClientReindex />}
      <ListSearch label={t(kind === "server" ? "admin.store.searchLabel" : "admin.store.clientSearchLabel")} params={params} />
      <ListState list={list} count={hits.length} empty={query ? t("admin.list.noMatch", { query }) : t("admin.store.empty")} />
      {hits.length > 0 && (
        <ul className="store-list">
          {hits.map((hit) => {
            const id = hit._source.id || hit._id;
            return <StoreCard key={hit._id} kind={kind} id={id} item={hit._source} canInstall={canInstall} />;
          })}
        </ul>
      )}
      <Pager page={page} pages={pages} onGo={params.goTo} />
    </div>
  );
}

function ServerReindex() {
  const { t } = useI18n();
  const queryClient = useQueryClient();
  const reindex = useMutation({
    mutationFn: reindexServerExtensions,
    onSuccess: () => queryClient.invalidateQueries({ queryKey: queryKeys.admin.store("server") }),
  });
  return (
    <div className="store-reindex">
      <button type="button" onClick={() => reindex.mutate()} disabled={reindex.isPending}>
        {t("admin.store.reindex")}
      </button>
      <span role="status" className="saved">{reindex.isSuccess ? t("admin.store.reindexed", { count: reindex.data.count }) : ""}</span>
      <ErrorMessage error={reindex.error} />
    </div>
  );
}

/** The client catalogue's rebuild, with its two choices. */
function ClientReindex() {
  const { t } = useI18n();
  const queryClient = useQueryClient();
  const [overwrite, setOverwrite] = useState(false);
  const [reset, setReset] = useState(false);
  const reindex = useMutation({
    mutationFn: () => reindexClientExtensions({ overwrite_files: overwrite, reset_stats: reset }),
    onSuccess: () => queryClient.invalidateQueries({ queryKey: queryKeys.admin.store("client") }),
  });
  const submit = (event: FormEvent) => {
    event.preventDefault();
    reindex.mutate();
  };
  return (
    <form className="card store-rebuild" onSubmit={submit} aria-labelledby="client-rebuild">
      <h2 id="client-rebuild">{t("admin.store.clientRebuild")}</h2>
      <label className="inline">
        <input type="checkbox" checked={overwrite} onChange={(e) => setOverwrite(e.target.checked)} />
        {t("admin.store.overwriteFiles")}
      </label>
      <label className="inline">
        <input type="checkbox" checked={reset} onChange={(e) => setReset(e.target.checked)} />
        {t("admin.store.resetStats")}
      </label>
      <div className="row">
        <button type="submit" disabled={reindex.isPending}>{t("admin.store.reindex")}</button>
        <span role="status" className="saved">{reindex.isSuccess ? t("admin.store.clientReindexed") : ""}</span>
      </div>
      <ErrorMessage error={reindex.error} />
    </form>
  );
}

/** Install a server template and go to the record it made; the record's page is where it is finished. */
export function InstallButton({ id, name }: { id: string; name: string }) {
  const { t } = useI18n();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const install = useMutation({
    mutationFn: () => installServerExtension(id),
    onSuccess: (reply) => {
      void queryClient.invalidateQueries({ queryKey: queryKeys.admin.all });
      const route = installedRoute(reply.redirect_url);
      if (route) navigate(route);
    },
  });
  return (
    <div className="store-action">
      <button type="button" className="primary" onClick={() => install.mutate()} disabled={install.isPending}>
        {install.isPending ? t("admin.store.installing") : t("admin.store.install")}
        <span className="visually-hidden"> {name}</span>
      </button>
      <ErrorMessage error={install.error} />
      {install.isSuccess && !installedRoute(install.data.redirect_url) && <p role="status" className="saved">{t("admin.store.installed")}</p>}
    </div>
  );
}

/** A client extension's package, counted by the server on the way. */
export function DownloadLink({ id, name }: { id: string; name: string }) {
  const { t } = useI18n();
  return (
    <a className="button primary" href={clientExtensionDownload(id)}>
      {t("admin.store.download")}
      <span className="visually-hidden"> {name}</span>
    </a>
  );
}

function StoreCard({ kind, id, item, canInstall }: { kind: StoreKind; id: string; item: StoreItem; canInstall: boolean }) {
  const { t } = useI18n();
  const typeLabel = useTypeLabel();
  const name = item.name || id;
  const type = typeLabel(kind, item.type);
  return (
    <li className="card store-item">
      <StoreIcon item={item} />
      <div className="store-body">
        <h2><Link to={itemPath(kind, id)}>{name}</Link></h2>
        {item.description && <p>{item.description}</p>}
        <p className="muted store-facts">
          {type && <span className="badge">{type}</span>}
          {item.developer?.name && <span>{t("admin.store.by", { name: item.developer.name })}</span>}
          {item.version?.number && <span>{t("admin.store.version", { version: item.version.number })}</span>}
          <span>{t("admin.store.installs", { count: item.stats?.installs ?? 0 })}</span>
        </p>
      </div>
      {kind === "server" ? canInstall && <InstallButton id={id} name={name} /> : <DownloadLink id={id} name={name} />}
    </li>
  );
}
