// The sidebar: the user's conversations, newest first, each opened, renamed
// or deleted in place.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { NavLink, useNavigate } from "react-router";
import { deleteSession, listSessions, renameSession, type Session } from "../../api/chat";
import type { SearchHit } from "../../api/client";
import { ErrorMessage } from "../../app/ErrorMessage";
import { useI18n } from "../../i18n";

export const sessionsKey = ["chat", "sessions"] as const;

const PencilIcon = () => (
  <svg aria-hidden="true" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5">
    <path d="M11 2.5l2.5 2.5L6 12.5H3.5V10z" />
  </svg>
);
const TrashIcon = () => (
  <svg aria-hidden="true" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5">
    <path d="M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.7 8.5h5.6l.7-8.5" />
  </svg>
);

function SessionItem({ hit, current }: { hit: SearchHit<Session>; current: boolean }) {
  const { t } = useI18n();
  const queryClient = useQueryClient();
  const navigate = useNavigate();
  const [mode, setMode] = useState<"view" | "rename" | "delete">("view");
  const title = hit._source.title?.trim() || t("chat.untitled");
  const [draft, setDraft] = useState(title);
  const done = () => queryClient.invalidateQueries({ queryKey: sessionsKey });
  const rename = useMutation({
    mutationFn: (next: string) => renameSession(hit._id, next),
    onSuccess: () => {
      setMode("view");
      return done();
    },
  });
  const remove = useMutation({
    mutationFn: () => deleteSession(hit._id),
    onSuccess: () => {
      if (current) navigate("/chat", { replace: true });
      return done();
    },
  });

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const next = draft.trim();
    if (next && next !== title) rename.mutate(next);
    else setMode("view");
  };

  if (mode === "rename") {
    return (
      <li className="session editing">
        <form onSubmit={submit} onKeyDown={(e) => e.key === "Escape" && setMode("view")}>
          <label className="compact">
            <span className="visually-hidden">{t("chat.renameLabel", { title })}</span>
            <input value={draft} autoFocus maxLength={200} onChange={(e) => setDraft(e.target.value)} />
          </label>
          <div className="row">
            <button type="submit" className="primary" disabled={rename.isPending}>{t("common.save")}</button>
            <button type="button" onClick={() => setMode("view")}>{t("common.cancel")}</button>
          </div>
          <ErrorMessage error={rename.error} />
        </form>
      </li>
    );
  }
  if (mode === "delete") {
    return (
      <li className="session confirming">
        <p>{t("chat.confirmDelete", { title })}</p>
        <div className="row">
          <button type="button" className="danger" autoFocus disabled={remove.isPending} onClick={() => remove.mutate()}>
            {t("common.delete")}
          </button>
          <button type="button" onClick={() => setMode("view")}>{t("common.cancel")}</button>
        </div>
        <ErrorMessage error={remove.error} />
      </li>
    );
  }
  return (
    <li className="session">
      <NavLink to={`/chat/${encodeURIComponent(hit._id)}`} className="session-link" aria-current={current ? "page" : undefined}>
        {title}
      </NavLink>
      <span className="session-tools">
        <button type="button" className="ghost icon" aria-label={t("chat.renameAction", { title })} title={t("chat.rename")}
          onClick={() => { setDraft(title); setMode("rename"); }}>
          <PencilIcon />
        </button>
        <button type="button" className="ghost icon" aria-label={t("chat.deleteAction", { title })} title={t("common.delete")}
          onClick={() => setMode("delete")}>
          <TrashIcon />
        </button>
      </span>
    </li>
  );
}

export function SessionList({ current, id, open }: { current?: string; id: string; open: boolean }) {
  const { t } = useI18n();
  const sessions = useQuery({ queryKey: sessionsKey, queryFn: () => listSessions(50) });
  const hits = sessions.data?.hits?.hits ?? [];
  return (
    <nav id={id} className={open ? "chat-sidebar open" : "chat-sidebar"} aria-label={t("chat.sessions")}>
      <NavLink to="/chat" end className="button primary new-chat">{t("chat.newChat")}</NavLink>
      <h2 className="visually-hidden">{t("chat.sessions")}</h2>
      {sessions.isPending && <p className="muted">{t("common.loading")}</p>}
      <ErrorMessage error={sessions.error} />
      {sessions.isSuccess && hits.length === 0 && <p className="muted">{t("chat.noSessions")}</p>}
      <ul className="sessions">
        {hits.map((hit) => <SessionItem key={hit._id} hit={hit} current={hit._id === current} />)}
      </ul>
    </nav>
  );
}
