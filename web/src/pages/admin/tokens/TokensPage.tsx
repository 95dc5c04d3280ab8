import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { issueToken, revokeToken, searchTokens, type AccessToken, type IssuedToken } from "../../../api/tokens";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { Short } from "../records/cells";
import { CopyField } from "../records/CopyField";
import { DeleteDialog, ListState, RecordTable, type Row } from "../records/RecordTable";
import type { Column } from "../records/types";
import { useDelete } from "../records/useDelete";
import { TokenEditor } from "./TokenEditor";
import { queryKeys } from "../../../app/queryKeys";

function rowsOf(reply: Awaited<ReturnType<typeof searchTokens>> | undefined): Row<AccessToken>[] {
  if (!reply) return [];
  if (Array.isArray(reply)) return reply.map((token) => ({ id: token.id ?? "", record: token }));
  return (reply.hits?.hits ?? []).map((h) => ({ id: h._id, record: h._source }));
}

function Expiry({ token }: { token: AccessToken }) {
  const { t, language } = useI18n();
  return <>{token.expire_in && token.expire_in > 0 ? new Date(token.expire_in * 1000).toLocaleDateString(language) : t("admin.tokens.never")}</>;
}

const columns: Column<AccessToken>[] = [
  { label: "admin.fields.description", render: (token) => <Short text={token.description} /> },
  { label: "admin.tokens.expiry", render: (token) => <Expiry token={token} /> },
];

/** The user's API tokens: a new one is shown once, listed ones never show their text. */
export function TokensPage() {
  const { t, language } = useI18n();
  const queryClient = useQueryClient();
  const list = useQuery({ queryKey: queryKeys.admin.tokens, queryFn: ({ signal }) => searchTokens(signal) });
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [issued, setIssued] = useState<IssuedToken | null>(null);
  const [editing, setEditing] = useState<Row<AccessToken> | null>(null);
  const issue = useMutation({
    mutationFn: () => issueToken({ name: name.trim(), description: description.trim() }),
    onSuccess: (reply) => {
      setIssued(reply);
      setName("");
      setDescription("");
      void queryClient.invalidateQueries({ queryKey: queryKeys.admin.tokens });
    },
  });
  const removal = useDelete<AccessToken>(queryKeys.admin.tokens, revokeToken);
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
          <p className="hint">{t("admin.tokens.expires", { date: new Date(issued.expire_in * 1000).toLocaleDateString(language) })}</p>
        </div>
      )}
      {editing && <TokenEditor key={editing.id} id={editing.id} token={editing.record} onDone={() => setEditing(null)} />}
      <ListState list={list} count={rows.length} empty={t("admin.tokens.none")} />
      {rows.length > 0 && (
        <RecordTable
          title="admin.tokens.title"
          rows={rows}
          columns={columns}
          nameOf={(token) => token.name ?? ""}
          actions={(row, rowName) => (
            <>
              <button type="button" className="ghost" onClick={() => setEditing(row)}>
                {t("admin.tokens.edit")}
                <span className="visually-hidden"> {rowName}</span>
              </button>
              <button type="button" className="ghost danger" onClick={() => removal.ask(row.id, row.record)}>
                {t("admin.tokens.revoke")}
                <span className="visually-hidden"> {rowName}</span>
              </button>
            </>
          )}
        />
      )}
      <DeleteDialog
        removal={removal}
        title={t("admin.tokens.revokeTitle")}
        message={(token) => t("admin.tokens.revokeMessage", { name: token.name ?? "" })}
        confirmLabel={t("admin.tokens.revoke")}
      />
    </div>
  );
}
