// One assistant turn: the answer through the console's Markdown renderer,
// its references as links, and how it ended when that was not normal.
import { Markdown } from "../../src/markdown/Markdown";
import { referencesOf, type ReplyState } from "../../src/pages/chat/reply";
import type { WidgetText } from "../shared/i18n";
import { safeLink } from "../shared/links";

export function Reply({ reply, live, endpoint, t }: { reply: ReplyState; live: boolean; endpoint: string; t: WidgetText }) {
  const failed = reply.end && reply.end.reason !== "completed";
  const references = referencesOf(reply)
    .map((doc) => ({ title: doc.title || t("untitled"), href: safeLink(doc.url, endpoint) }))
    .filter((doc) => doc.href)
    .slice(0, 5);
  return (
    <article className="turn assistant" aria-busy={live || undefined}>
      <h3 className="sr-only">{t("assistantLabel")}</h3>
      {reply.notices.map((notice, i) => <p key={i} className="notice">{notice}</p>)}
      {reply.answer ? <Markdown text={reply.answer} className="answer" /> : live && <p className="muted">{t("thinking")}</p>}
      {failed && <p className="error" role="alert">{t("replyFailed", { error: reply.end?.error || reply.end?.reason || "" })}</p>}
      {references.length > 0 && (
        <ul className="references">
          {references.map((doc, i) => (
            <li key={i}>
              <a href={doc.href} target="_blank" rel="noopener noreferrer">{doc.title}</a>
            </li>
          ))}
        </ul>
      )}
    </article>
  );
}
