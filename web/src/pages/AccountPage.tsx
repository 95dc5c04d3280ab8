import { useMutation } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { changePassword } from "../api/account";
import { useProfile } from "../app/auth";
import { ErrorMessage } from "../app/ErrorMessage";
import { useI18n } from "../i18n";

/** The signed-in user's profile and password change. */
export default function AccountPage() {
  const { t } = useI18n();
  const profile = useProfile();
  const [oldPassword, setOld] = useState("");
  const [newPassword, setNew] = useState("");
  const change = useMutation({
    mutationFn: () => changePassword(oldPassword, newPassword),
    onSuccess: () => {
      setOld("");
      setNew("");
    },
  });
  const submit = (event: FormEvent) => {
    event.preventDefault();
    change.mutate();
  };
  return (
    <div className="page narrow">
      <h1>{t("account.title")}</h1>
      <dl className="facts">
        <dt>{t("account.name")}</dt>
        <dd>{profile.data?.name}</dd>
        <dt>{t("account.email")}</dt>
        <dd>{profile.data?.email}</dd>
      </dl>
      <form className="card" onSubmit={submit} aria-labelledby="password-title">
        <h2 id="password-title">{t("account.changePassword")}</h2>
        <label>
          {t("account.oldPassword")}
          <input type="password" autoComplete="current-password" required value={oldPassword} onChange={(e) => setOld(e.target.value)} />
        </label>
        <label>
          {t("account.newPassword")}
          <input type="password" autoComplete="new-password" required minLength={8} value={newPassword} onChange={(e) => setNew(e.target.value)} />
        </label>
        <ErrorMessage error={change.error} />
        {change.isSuccess && <p role="status">{t("account.passwordChanged")}</p>}
        <button type="submit" className="primary" disabled={change.isPending}>
          {t("account.save")}
        </button>
      </form>
    </div>
  );
}
