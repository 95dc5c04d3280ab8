import { useQuery } from "@tanstack/react-query";
import { memo, useState } from "react";
import { findAttachments } from "../../api/attachments";
import { useI18n } from "../../i18n";
import { Markdown } from "../../markdown/Markdown";
import { References } from "./References";
import { referencesOf, type ReplyState } from "./reply";
import { ReplySteps } from "./ReplySteps";
import { ResearchProgress } from "./ResearchProgress";
import { queryKeys } from "../../app/queryKeys";

function endNote(state: ReplyState, t: ReturnType<typeof useI18n>["t"]): { text: string; error: boolean } | null {
  const end = state.end;
  switch (end?.reason) {
    case undefined:
    case "completed":
      return null;
    case "user_cancelled":
      return { text: t("chat.stopped"), error: false };
    case "timeout":
      return { text: t("chat.timedOut"), error: true };
    default:
      return { text: t("chat.failed", { error: end?.error ?? end?.reason ?? "" }), error: true };
  }
}

function CopyButton({ text }: { text: string }) {
  const { t } = useI18n();
  const [note, setNote] = useState("");
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setNote(t("chat.copied"));
    } catch {
      setNote(t("chat.copyFailed"));
    }
    setTimeout(() => setNote(""), 2000);
  };
  return (
    <>
      <button type="button" className="ghost small" onClick={copy}>{t("chat.copy")}</button>
      <span role="status" className="muted small-note">{note}</span>
    </>
  );
}

/** One assistant reply, live or stored: its steps, research, answer, references and actions. */
export const AssistantReply = memo(function AssistantReply({ state, streaming }: { state: ReplyState; streaming: boolean }) {
  const { t } = useI18n();
  const note = endNote(state, t);
  const references = referencesOf(state);
  return (
    <article className="message assistant" aria-busy={streaming || undefined}>
      <h2 className="visually-hidden">{t("chat.assistantLabel")}</h2>
      <ReplySteps state={state} />
      {state.research && <ResearchProgress research={state.research} />}
      {state.waiting && <p className="muted">{t("chat.waiting", { text: state.waiting })}</p>}
      {state.notices.map((notice, i) => <p key={i} className="error">{notice}</p>)}
      {state.answer ? (
        <Markdown text={state.answer} className="answer" />
      ) : (
        streaming && !state.research && <p className="muted thinking">{t("chat.thinking")}</p>
      )}
      {note && <p className={note.error ? "error" : "muted"}>{note.text}</p>}
      {!streaming && <References docs={references} />}
      {!streaming && state.answer && (
        <div className="message-actions">
          <CopyButton text={state.answer} />
        </div>
      )}
    </article>
  );
});

/** The file names of a message's attachments, in the message's order, once the server has named them. */
function useAttachmentNames(ids: string[]): string[] | undefined {
  const found = useQuery({
    queryKey: queryKeys.chat.attachments(ids),
    queryFn: ({ signal }) => findAttachments(ids, signal),
    enabled: ids.length > 0,
    staleTime: Infinity,
  });
  if (!found.data) return undefined;
  const names = new Map(found.data.hits.hits.map((hit) => [hit._id, hit._source.name ?? ""]));
  return ids.map((id) => names.get(id)).filter((name): name is string => !!name);
}

export const UserMessage = memo(function UserMessage({ text, attachments }: { text: string; attachments: string[] }) {
  const { t } = useI18n();
  const names = useAttachmentNames(attachments);
  return (
    <article className="message user">
      <h2 className="visually-hidden">{t("chat.you")}</h2>
      <p className="user-text">{text}</p>
      {attachments.length > 0 && (
        <p className="muted small">
          {names?.length
            ? t("chat.attachedFiles", { names: names.join(", ") })
            : t("chat.attachmentsSent", { count: attachments.length })}
        </p>
      )}
    </article>
  );
});
