import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { issueToken, revokeToken, searchTokens, type AccessToken, type IssuedToken } from "../../../api/tokens";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { AdminError } from "../records/AdminError";
import { ConfirmDialog } from "../records/ConfirmDialog";
import { CopyField } from "../records/CopyField";
import { useDelete } from "../records/useDelete";

const tokensKey = ["admin", "tokens"] as const;

function rowsOf(reply: Awaited<ReturnType<typeof searchTokens>> | undefined): { id: string; token: AccessToken }[] {
  if (!reply) return [];
  if (Array.isArray(reply)) return reply.map((token) => ({ id: token.id ?? "", token }));
  return (reply.hits?.hits ?? []).map((h) => ({ id: h._id, token: h._source }));
}

/** The user's API tokens: a new one is shown once, listed ones never show their text. */
export function TokensPage() {
  const { t } = useI18n();
  const queryClient = useQueryClient();
  const list = useQuery({ queryKey: tokensKey, queryFn: ({ signal }) => searchTokens(signal) });
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [issued, setIssued] = useState<IssuedToken | null>(null);
  const issue = useMutation({
    mutationFn: () => issueToken({ name: name.trim(), description: description.trim() }),
    onSuccess: (reply) => {
      setIssued(reply);
      setName("");
      setDescription("");
      void queryClient.invalidateQueries({ queryKey: tokensKey });
    },
  });
  const removal = useDelete<AccessToken>(tokensKey, revokeToken);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    setIssued(null);
    issue.mutate();
  };
  const rows = rowsOf(list.data);

  return (
    <div className="page admin-page">
      <h1>{t("admin.tokens.title")}</h1>
      <p className="muted">{t("admin.tokens.intro")}</p>
      <form className="card record-form" onSubmit={submit} aria-labelledby="token-new">
        <h2 id="token-new">{t("admin.tokens.new")}</h2>
        <div className="field">
          <label htmlFor="token-name">{t("admin.fields.name")}</label>
          <input id="token-name" value={name} onChange={(e) => setName(e.target.value)} />
        </div>
        <div className="field">
          <label htmlFor="token-description">{t("admin.fields.description")}</label>
          <input id="token-description" value={description} onChange={(e) => setDescription(e.target.value)} />
        </div>
        <ErrorMessage error={issue.error} />
        <button type="submit" className="primary" disabled={issue.isPending}>{t("admin.tokens.issue")}</button>
      </form>
      {issued && (
        <div className="card notice" role="status">
          <p>{t("admin.tokens.once")}</p>
          <CopyField label={t("admin.tokens.token")} value={issued.access_token} />
          <p className="hint">{t("admin.tokens.expires", { date: new Date(issued.expire_in * 1000).toLocaleDateString() })}</p>
        </div>
      )}
      {list.isPending && <p role="status" className="loading">{t("common.loading")}</p>}
      {list.isError && <AdminError error={list.error} />}
      {list.isSuccess && rows.length === 0 && <p className="empty card">{t("admin.tokens.none")}</p>}
      {rows.length > 0 && (
        <div className="table-wrap">
          <table className="records">
            <caption className="visually-hidden">{t("admin.tokens.title")}</caption>
            <thead>
              <tr>
                <th scope="col">{t("admin.list.name")}</th>
                <th scope="col">{t("admin.fields.description")}</th>
                <th scope="col">{t("admin.tokens.expiry")}</th>
                <th scope="col"><span className="visually-hidden">{t("admin.list.actions")}</span></th>
              </tr>
            </thead>
            <tbody>
              {rows.map(({ id, token }) => (
                <tr key={id}>
                  <th scope="row">{token.name}</th>
                  <td data-label={t("admin.fields.description")}>{token.description || "—"}</td>
                  <td data-label={t("admin.tokens.expiry")}>
                    {token.expire_in && token.expire_in > 0 ? new Date(token.expire_in * 1000).toLocaleDateString() : t("admin.tokens.never")}
                  </td>
                  <td className="actions">
                    <button type="button" className="ghost danger" onClick={() => removal.ask(id, token)}>
                      {t("admin.tokens.revoke")}
                      <span className="visually-hidden"> {token.name}</span>
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <ConfirmDialog
        open={!!removal.pending}
        title={t("admin.tokens.revokeTitle")}
        message={t("admin.tokens.revokeMessage", { name: removal.pending?.record.name ?? "" })}
        confirmLabel={t("admin.tokens.revoke")}
        busy={removal.mutation.isPending}
        onConfirm={removal.confirm}
        onCancel={removal.cancel}
      >
        <ErrorMessage error={removal.mutation.error} />
      </ConfirmDialog>
    </div>
  );
}
