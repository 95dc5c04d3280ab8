import { useQuery } from "@tanstack/react-query";
import { Fragment } from "react";
import { Link, useParams } from "react-router";
import { getClientExtension, getDeveloper, getServerExtension, type ClientExtension, type Developer } from "../../../api/store";
import { useI18n, type CatalogueKey } from "../../../i18n";
import { hasPermission, usePermissions } from "../permissions";
import { AdminError } from "../records/AdminError";
import { webLink } from "../../../app/links";
import { safeImage } from "./safe";
import { DownloadLink, InstallButton, StoreIcon, useTypeLabel, type StoreKind } from "./StorePage";
import { queryKeys } from "../../../app/queryKeys";

/** One extension of the store as the catalogue describes it, with its install or download. */
export function StoreItemPage({ kind }: { kind: StoreKind }) {
  const { t } = useI18n();
  const { id = "" } = useParams();
  const permissions = usePermissions();
  const typeLabel = useTypeLabel();
  const item = useQuery({
    queryKey: [...queryKeys.admin.store(kind), "one", id],
    queryFn: ({ signal }) => (kind === "server" ? getServerExtension(id, signal) : getClientExtension(id, signal)),
    // Each read counts a view: once per visit, not on every focus.
    staleTime: Infinity,
  });
  const back = (
    <Link className="back" to={kind === "server" ? "/admin/store" : "/admin/store/client"}>
      {t("admin.form.back", { name: t(kind === "server" ? "admin.store.server" : "admin.store.client") })}
    </Link>
  );
  if (item.isPending) return <p role="status" className="loading">{t("common.loading")}</p>;
  if (item.isError) {
    return (
      <div className="page admin-page">
        {back}
        <AdminError error={item.error} />
      </div>
    );
  }
  const x = (item.data._source ?? {}) as ClientExtension;
  const name = x.name || id;
  const links = [
    { label: "admin.store.home" as const, href: webLink(x.url?.home) },
    { label: "admin.store.code" as const, href: webLink(x.url?.code) },
  ].filter((l) => l.href);
  const screenshots = (x.screenshots ?? []).map((s) => ({ title: s.title ?? "", src: safeImage(s.url) })).filter((s) => s.src);
  const facts: [CatalogueKey, string | undefined][] = [
    ["admin.fields.type", typeLabel(kind, x.type)],
    ["admin.fields.category", x.category],
    ["admin.store.versionLabel", x.version?.number],
    ["admin.store.platforms", x.platforms?.join(", ")],
    ["admin.store.tags", x.tags?.join(", ")],
    ["admin.store.alias", x.alias],
    ["admin.store.minimumVersion", x.minimum_ruvo_version],
    ["admin.store.installsLabel", String(x.stats?.installs ?? 0)],
    ["admin.store.views", String(x.stats?.views ?? 0)],
  ];

  return (
    <div className="page admin-page store-page">
      {back}
      <div className="admin-head">
        <div className="row nowrap">
          <StoreIcon item={x} />
          <h1>{name}</h1>
        </div>
        {kind === "server"
          ? hasPermission(permissions, "ruvo#store:extensions/install") && <InstallButton id={id} name={name} />
          : <DownloadLink id={id} name={name} />}
      </div>
      {x.description && <p>{x.description}</p>}
      <section className="card details" aria-labelledby="store-about">
        <h2 id="store-about">{t("admin.store.about")}</h2>
        <dl className="facts">
          {facts.filter(([, value]) => value).map(([label, value]) => (
            <Fragment key={label}>
              <dt>{t(label)}</dt>
              <dd>{value}</dd>
            </Fragment>
          ))}
        </dl>
        {links.length > 0 && (
          <ul className="store-links row">
            {links.map((l) => (
              <li key={l.label}><a href={l.href} target="_blank" rel="noopener noreferrer">{t(l.label)}</a></li>
            ))}
          </ul>
        )}
      </section>
      {x.developer && <DeveloperCard kind={kind} developer={x.developer} />}
      {kind === "client" && (x.commands?.length ?? 0) > 0 && (
        <section className="card details" aria-labelledby="store-commands">
          <h2 id="store-commands">{t("admin.store.commands")}</h2>
          <ul className="store-commands">
            {x.commands!.map((c, i) => (
              <li key={`${c.name}-${i}`}>
                <strong>{c.name}</strong>
                {c.description && <span className="muted"> — {c.description}</span>}
              </li>
            ))}
          </ul>
        </section>
      )}
      {screenshots.length > 0 && (
        <section className="card details" aria-labelledby="store-shots">
          <h2 id="store-shots">{t("admin.store.screenshots")}</h2>
          <ul className="store-shots">
            {screenshots.map((s, i) => (
              <li key={i}>
                <figure>
                  <img src={s.src} alt={s.title || t("admin.store.screenshotOf", { name, number: i + 1 })} loading="lazy" />
                  {s.title && <figcaption>{s.title}</figcaption>}
                </figure>
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}

/** The developer: as the template names it, or for a client extension the developer's own record. */
function DeveloperCard({ kind, developer }: { kind: StoreKind; developer: Developer }) {
  const { t } = useI18n();
  const record = useQuery({
    queryKey: queryKeys.admin.storeDeveloper(developer.id),
    queryFn: ({ signal }) => getDeveloper(developer.id!, signal),
    enabled: kind === "client" && !!developer.id,
    staleTime: Infinity,
  });
  const d: Developer = { ...developer, ...(record.data?._source ?? {}), avatar: developer.avatar || record.data?._source?.avatar };
  const avatar = safeImage(d.avatar);
  const website = webLink(d.website);
  const handles = ([
    ["admin.store.github", d.github_handle],
    ["admin.store.twitter", d.twitter_handle],
  ] satisfies [CatalogueKey, string | undefined][]).filter(([, handle]) => handle);
  return (
    <section className="card details store-developer" aria-labelledby="store-developer">
      <h2 id="store-developer">{t("admin.store.developer")}</h2>
      <div className="row nowrap">
        {avatar && <img src={avatar} alt="" width={48} height={48} className="store-avatar" />}
        <div>
          <p className="store-developer-name">{d.name || d.id}</p>
          {d.location && <p className="muted">{d.location}</p>}
        </div>
      </div>
      {d.bio && <p>{d.bio}</p>}
      {handles.length > 0 && (
        <dl className="facts">
          {handles.map(([label, handle]) => (
            <Fragment key={label}>
              <dt>{t(label)}</dt>
              <dd>{handle}</dd>
            </Fragment>
          ))}
        </dl>
      )}
      {website && <p><a href={website} target="_blank" rel="noopener noreferrer">{t("admin.store.website")}</a></p>}
    </section>
  );
}
