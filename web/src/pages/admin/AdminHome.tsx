import { Link } from "react-router";
import { useI18n } from "../../i18n";
import { hasPermission, usePermissions } from "./permissions";
import { otherPages, recordTypes } from "./recordTypes";

/** What the user may manage, one card each. */
export function AdminHome() {
  const { t } = useI18n();
  const permissions = usePermissions();
  const entries = [
    ...recordTypes.map((r) => ({ key: r.key, title: r.title, intro: r.intro, permission: r.permission })),
    ...otherPages.map((p) => ({ key: p.key, title: p.title, intro: `admin.${p.key}.intro` as const, permission: p.permission })),
  ].filter((e) => hasPermission(permissions, e.permission));
  return (
    <div className="page admin-page">
      <h1>{t("admin.title")}</h1>
      {entries.length === 0 ? (
        <p className="card notice" role="alert">{t("admin.nothingAllowed")}</p>
      ) : (
        <ul className="admin-cards">
          {entries.map((e) => (
            <li key={e.key} className="card">
              <h2><Link to={`/admin/${e.key}`}>{t(e.title)}</Link></h2>
              {e.intro && <p className="muted">{t(e.intro)}</p>}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
