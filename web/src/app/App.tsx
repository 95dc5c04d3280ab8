import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { lazy, Suspense, useEffect, type ReactNode } from "react";
import { HashRouter, Navigate, Route, Routes, useLocation, useNavigate } from "react-router";
import { ApiError, setUnauthorizedListener } from "../api/client";
import { I18nProvider, useI18n } from "../i18n";
import { LoginPage } from "../pages/LoginPage";
import { SetupPage } from "../pages/SetupPage";
import { currentRoute, useApplicationSettings, useProfile } from "./auth";
import { ErrorMessage } from "./ErrorMessage";
import { Layout } from "./Layout";
import { ThemeProvider } from "./theme";
import { queryKeys } from "./queryKeys";

const SearchPage = lazy(() => import("../pages/search/SearchPage"));
const DocumentPage = lazy(() => import("../pages/search/DocumentPage"));
const ChatPage = lazy(() => import("../pages/chat/ChatPage"));
const AccountPage = lazy(() => import("../pages/AccountPage"));
const AdminPage = lazy(() => import("../pages/admin/AdminPage"));
const DatasourceRedirect = lazy(() => import("../pages/admin/DatasourceRedirect"));

const queryClient = new QueryClient({
  defaultOptions: {
    queries: {
      refetchOnWindowFocus: false,
      // A client error will not mend itself on a retry.
      retry: (count, error) => !(error instanceof ApiError && error.status < 500) && count < 2,
    },
  },
});

export function Loading() {
  const { t } = useI18n();
  return (
    <p className="loading" role="status">
      {t("common.loading")}
    </p>
  );
}

/** Sends a fresh server to the setup guide, and a finished one away from it. */
function SetupGate({ children }: { children: ReactNode }) {
  const settings = useApplicationSettings();
  const location = useLocation();
  if (settings.isPending) return <Loading />;
  const required = settings.data?.setup_required === true;
  if (required && location.pathname !== "/setup") return <Navigate to="/setup" replace />;
  if (!required && location.pathname === "/setup") return <Navigate to="/" replace />;
  return <>{children}</>;
}

/** Pages behind the sign-in: a visitor without a session goes to /login and comes back after. */
function RequireAuth({ children }: { children: ReactNode }) {
  const profile = useProfile();
  const location = useLocation();
  if (profile.isPending) return <Loading />;
  if (profile.isError) {
    if (profile.error instanceof ApiError && profile.error.status === 401) {
      const next = location.pathname + location.search;
      return <Navigate to={`/login?next=${encodeURIComponent(next)}`} replace />;
    }
    return (
      <main className="page narrow">
        <ErrorMessage error={profile.error} />
      </main>
    );
  }
  return <>{children}</>;
}

/** A 401 from any call after sign-in ends the session in the console too. */
function UnauthorizedRedirect() {
  const navigate = useNavigate();
  useEffect(() => {
    setUnauthorizedListener(() => {
      const route = currentRoute();
      if (route.startsWith("/login") || route.startsWith("/setup")) return;
      queryClient.removeQueries({ queryKey: queryKeys.profile });
      navigate(`/login?next=${encodeURIComponent(route)}`, { replace: true });
    });
    return () => setUnauthorizedListener(null);
  }, [navigate]);
  return null;
}

export function App() {
  return (
    <I18nProvider>
      <ThemeProvider>
        <QueryClientProvider client={queryClient}>
          <HashRouter>
            <UnauthorizedRedirect />
            <SetupGate>
              <Suspense fallback={<Loading />}>
                <Routes>
                  <Route path="/login" element={<LoginPage />} />
                  <Route path="/setup" element={<SetupPage />} />
                  <Route
                    element={
                      <RequireAuth>
                        <Layout />
                      </RequireAuth>
                    }
                  >
                    <Route index element={<Navigate to="/search" replace />} />
                    <Route path="/search" element={<SearchPage />} />
                    <Route path="/document/:id" element={<DocumentPage />} />
                    {/* The address the server writes into a document's url. */}
                    <Route path="/preview/document/:id" element={<DocumentPage />} />
                    <Route path="/chat" element={<ChatPage />} />
                    <Route path="/chat/:sessionId" element={<ChatPage />} />
                    <Route path="/account" element={<AccountPage />} />
                    <Route path="/admin/*" element={<AdminPage />} />
                    <Route path="/data-source/detail/:id" element={<DatasourceRedirect />} />
                    <Route path="*" element={<Navigate to="/search" replace />} />
                  </Route>
                </Routes>
              </Suspense>
            </SetupGate>
          </HashRouter>
        </QueryClientProvider>
      </ThemeProvider>
    </I18nProvider>
  );
}
