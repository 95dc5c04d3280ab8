// The sidebar: the user's conversations, newest first, each opened, renamed
// or deleted in place. The list is one Tab stop: Up and Down (Home, End) move
// between conversations, Left and Right between a conversation's link and its
// rename and delete buttons.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState, type FormEvent, type KeyboardEvent } from "react";
import { NavLink, useNavigate } from "react-router";
import { deleteSession, listSessions, renameSession, type Session } from "../../api/chat";
import type { SearchHit } from "../../api/client";
import { ErrorMessage } from "../../app/ErrorMessage";
import { useI18n } from "../../i18n";
import { queryKeys } from "../../app/queryKeys";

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

interface ItemProps {
  hit: SearchHit<Session>;
  current: boolean;
  /** This conversation holds the list's one Tab stop. */
  tabbable: boolean;
  onFocused: () => void;
}

function SessionItem({ hit, current, tabbable, onFocused }: ItemProps) {
  const { t } = useI18n();
  const queryClient = useQueryClient();
  const navigate = useNavigate();
  const [mode, setMode] = useState<"view" | "rename" | "delete">("view");
  const title = hit._source.title?.trim() || t("chat.untitled");
  const [draft, setDraft] = useState(title);
  const done = () => queryClient.invalidateQueries({ queryKey: queryKeys.chat.sessions });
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
    <li className="session" onFocus={onFocused}>
      <NavLink to={`/chat/${encodeURIComponent(hit._id)}`} className="session-link" aria-current={current ? "page" : undefined}
        data-roving="" tabIndex={tabbable ? 0 : -1}>
        {title}
      </NavLink>
      <span className="session-tools">
        <button type="button" className="ghost icon" aria-label={t("chat.renameAction", { title })} title={t("chat.rename")}
          data-roving="" tabIndex={-1} onClick={() => { setDraft(title); setMode("rename"); }}>
          <PencilIcon />
        </button>
        <button type="button" className="ghost icon" aria-label={t("chat.deleteAction", { title })} title={t("common.delete")}
          data-roving="" tabIndex={-1} onClick={() => setMode("delete")}>
          <TrashIcon />
        </button>
      </span>
    </li>
  );
}

/** Moves focus inside the list for the arrow keys; other keys are left alone. */
function moveInList(event: KeyboardEvent<HTMLUListElement>) {
  const from = event.target as HTMLElement;
  if (!from.hasAttribute("data-roving")) return;
  const rows = [...event.currentTarget.children] as HTMLElement[];
  const row = rows.findIndex((li) => li.contains(from));
  const controlsOf = (li: HTMLElement | undefined) => [...(li?.querySelectorAll<HTMLElement>("[data-roving]") ?? [])];
  const controls = controlsOf(rows[row]);
  const at = controls.indexOf(from);
  let next: HTMLElement | undefined;
  switch (event.key) {
    case "ArrowDown": next = controlsOf(rows.slice(row + 1).find((li) => controlsOf(li).length))[0]; break;
    case "ArrowUp": next = controlsOf(rows.slice(0, row).reverse().find((li) => controlsOf(li).length))[0]; break;
    case "Home": next = controlsOf(rows.find((li) => controlsOf(li).length))[0]; break;
    case "End": next = controlsOf([...rows].reverse().find((li) => controlsOf(li).length))[0]; break;
    case "ArrowRight": next = controls[at + 1]; break;
    case "ArrowLeft": next = controls[at - 1]; break;
    default: return;
  }
  event.preventDefault();
  next?.focus();
}

export function SessionList({ current, id, open }: { current?: string; id: string; open: boolean }) {
  const { t } = useI18n();
  const sessions = useQuery({ queryKey: queryKeys.chat.sessions, queryFn: () => listSessions(50) });
  const hits = sessions.data?.hits?.hits ?? [];
  const [focused, setFocused] = useState<string | undefined>();
  // The Tab stop: the conversation last focused, else the open one, else the newest.
  const stop = [focused, current].find((key) => key && hits.some((h) => h._id === key)) ?? hits[0]?._id;
  return (
    <nav id={id} className={open ? "chat-sidebar open" : "chat-sidebar"} aria-label={t("chat.sessions")}>
      <NavLink to="/chat" end className="button primary new-chat">{t("chat.newChat")}</NavLink>
      <h2 className="visually-hidden">{t("chat.sessions")}</h2>
      {sessions.isPending && <p className="muted">{t("common.loading")}</p>}
      <ErrorMessage error={sessions.error} />
      {sessions.isSuccess && hits.length === 0 && <p className="muted">{t("chat.noSessions")}</p>}
      <ul className="sessions" onKeyDown={moveInList}>
        {hits.map((hit) => (
          <SessionItem key={hit._id} hit={hit} current={hit._id === current} tabbable={hit._id === stop}
            onFocused={() => setFocused(hit._id)} />
        ))}
      </ul>
    </nav>
  );
}
