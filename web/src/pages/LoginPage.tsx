import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { login } from "../api/account";
import { ApiError } from "../api/client";
import { safeNext, useApplicationSettings } from "../app/auth";
import { ErrorMessage } from "../app/ErrorMessage";
import { useI18n } from "../i18n";
import { queryKeys } from "../app/queryKeys";

export function LoginPage() {
  const { t } = useI18n();
  const [params] = useSearchParams();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const settings = useApplicationSettings();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const next = safeNext(params.get("next"));
  const signIn = useMutation({
    mutationFn: () => login(email.trim(), password),
    onSuccess: async () => {
      await queryClient.invalidateQueries({ queryKey: queryKeys.profile });
      navigate(next, { replace: true });
    },
  });
  const providers = Object.entries(settings.data?.security?.auth?.oauth ?? {});

  const submit = (event: FormEvent) => {
    event.preventDefault();
    signIn.mutate();
  };

  return (
    <main className="page auth-page">
      <form className="card auth-card" onSubmit={submit} aria-labelledby="login-title">
        <h1 id="login-title">{t("login.title")}</h1>
        <p className="muted">{t("login.subtitle")}</p>
        <label>
          {t("login.email")}
          <input type="email" autoComplete="username" required value={email} onChange={(e) => setEmail(e.target.value)} />
        </label>
        <label>
          {t("login.password")}
          <input
            type="password"
            autoComplete="current-password"
            required
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        {/* The server says only "failed to login" for a wrong email or password. */}
        {signIn.error instanceof ApiError && signIn.error.reason === "failed to login" ? (
          <p role="alert" className="error">{t("login.wrongPassword")}</p>
        ) : (
          <ErrorMessage error={signIn.error} />
        )}
        <button type="submit" className="primary" disabled={signIn.isPending}>
          {signIn.isPending ? t("login.signingIn") : t("login.submit")}
        </button>
        {providers.length > 0 && (
          <div className="sso" role="group" aria-label={t("login.sso")}>
            <p className="muted">{t("login.orWith")}</p>
            {providers.map(([id, provider]) => (
              <a key={id} className="button" href={provider.url}>
                {provider.icon && <img src={provider.icon} alt="" width={18} height={18} />}
                {provider.name || id}
              </a>
            ))}
          </div>
        )}
      </form>
    </main>
  );
}
