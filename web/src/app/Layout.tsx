import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { NavLink, Outlet, useNavigate } from "react-router";
import { logout } from "../api/account";
import { getProviderInfo } from "../api/settings";
import { useI18n, type Language } from "../i18n";
import { canManage, hasPermission } from "../pages/admin/permissions";
import { useProfile } from "./auth";
import { imageLink } from "./links";
import { useTheme, type ThemeChoice } from "./theme";
import { queryKeys } from "./queryKeys";

/** The frame of every signed-in page: skip link, navigation, theme and language, the user. */
export function Layout() {
  const { t, language, setLanguage } = useI18n();
  const { choice, setChoice } = useTheme();
  const profile = useProfile();
  const info = useQuery({ queryKey: queryKeys.providerInfo, queryFn: getProviderInfo, staleTime: 300_000 });
  const logo = imageLink(info.data?.provider?.icon);
  const queryClient = useQueryClient();
  const navigate = useNavigate();
  const signOut = useMutation({
    mutationFn: logout,
    onSettled: () => {
      queryClient.clear();
      navigate("/login", { replace: true });
    },
  });

  return (
    <div className="shell">
      <a className="skip-link" href="#content" onClick={(e) => {
        e.preventDefault();
        document.getElementById("content")?.focus();
      }}>
        {t("nav.skip")}
      </a>
      <header className="topbar">
        <span className="brand">
          {logo && <img className="brand-logo" src={logo} alt="" height={24} />}
          {info.data?.name || t("common.product")}
        </span>
        <nav aria-label={t("nav.main")}>
          <NavLink to="/search">{t("nav.search")}</NavLink>
          {hasPermission(profile.data?.permissions, "ruvo#session/create") && <NavLink to="/chat">{t("nav.chat")}</NavLink>}
          {canManage(profile.data?.permissions) && <NavLink to="/admin">{t("admin.menu")}</NavLink>}
        </nav>
        <div className="topbar-tools">
          <label className="compact">
            <span className="visually-hidden">{t("nav.theme")}</span>
            <select value={choice} onChange={(e) => setChoice(e.target.value as ThemeChoice)}>
              <option value="system">{t("nav.themeSystem")}</option>
              <option value="light">{t("nav.themeLight")}</option>
              <option value="dark">{t("nav.themeDark")}</option>
            </select>
          </label>
          <label className="compact">
            <span className="visually-hidden">{t("nav.language")}</span>
            <select value={language} onChange={(e) => setLanguage(e.target.value as Language)}>
              <option value="en-US">English</option>
              <option value="zh-CN">中文</option>
            </select>
          </label>
          <NavLink to="/account" className="user" title={profile.data?.email}>
            {profile.data?.name || profile.data?.email || t("nav.account")}
          </NavLink>
          <button type="button" className="ghost" onClick={() => signOut.mutate()} disabled={signOut.isPending}>
            {t("nav.signOut")}
          </button>
        </div>
      </header>
      <main id="content" tabIndex={-1} className="content">
        <Outlet />
      </main>
    </div>
  );
}

/** Drops the cached profile, so the next page asks the server who is signed in. */
export function useForgetProfile() {
  const queryClient = useQueryClient();
  return () => queryClient.removeQueries({ queryKey: queryKeys.profile });
}
