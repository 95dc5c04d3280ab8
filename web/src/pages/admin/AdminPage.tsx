import { NavLink, Route, Routes } from "react-router";
import { useI18n } from "../../i18n";
import "./admin.css";
import { AdminHome } from "./AdminHome";
import { hasPermission, usePermissions } from "./permissions";
import { otherPages, recordTypes } from "./recordTypes";
import { RecordFormPage } from "./records/RecordFormPage";
import { RecordListPage } from "./records/RecordListPage";
import { SettingsPage } from "./settings/SettingsPage";
import { TokensPage } from "./tokens/TokensPage";
import { PipelinesPage } from "./pipelines/PipelinesPage";
import { StoreItemPage } from "./store/StoreItemPage";
import { StorePage } from "./store/StorePage";


/**
 * The management pages under /admin. Entries the user's keys do not allow are
 * left out of the menu; a page visited directly still asks the server, whose
 * refusal it shows.
 */
export default function AdminPage() {
  const { t } = useI18n();
  const permissions = usePermissions();
  const allowed = (key: string) => hasPermission(permissions, key);
  return (
    <div className="admin">
      <nav className="admin-nav" aria-label={t("admin.nav")}>
        <NavLink to="/admin" end>{t("admin.overview")}</NavLink>
        {recordTypes.filter((r) => allowed(r.permission)).map((r) => (
          <NavLink key={r.key} to={`/admin/${r.key}`}>{t(r.title)}</NavLink>
        ))}
        {otherPages.filter((p) => allowed(p.permission)).map((p) => (
          <NavLink key={p.key} to={`/admin/${p.key}`}>{t(p.title)}</NavLink>
        ))}
      </nav>
      <div className="admin-main">
        <Routes>
          <Route index element={<AdminHome />} />
          {recordTypes.map((r) => [
            <Route key={`${r.key}-list`} path={r.key} element={<RecordListPage type={r} />} />,
            <Route key={`${r.key}-new`} path={`${r.key}/new`} element={<RecordFormPage type={r} />} />,
            <Route key={`${r.key}-one`} path={`${r.key}/:id`} element={<RecordFormPage type={r} />} />,
          ])}
          <Route path="tokens" element={<TokensPage />} />
          <Route path="store" element={<StorePage key="server" kind="server" />} />
          <Route path="store/client" element={<StorePage key="client" kind="client" />} />
          <Route path="store/server/:id" element={<StoreItemPage kind="server" />} />
          <Route path="store/client/:id" element={<StoreItemPage kind="client" />} />
          <Route path="pipelines" element={<PipelinesPage />} />
          <Route path="settings" element={<SettingsPage />} />
        </Routes>
      </div>
    </div>
  );
}
