// One assistant turn: the answer through the console's Markdown renderer,
// its references (as links where they are web pages), and how it ended when
// that was not normal.
import { Markdown } from "../../src/markdown/Markdown";
import { referencesOf, type ReplyState } from "../../src/pages/chat/reply";
import type { WidgetText } from "../shared/i18n";
import { webLink } from "../../src/app/links";

export function Reply({ reply, live, t }: { reply: ReplyState; live: boolean; t: WidgetText }) {
  const failed = reply.end && reply.end.reason !== "completed";
  // A document that is no web page (a path on the server) is named without a link.
  const references = referencesOf(reply)
    .map((doc) => ({ title: doc.title || t("untitled"), href: webLink(doc.url) }))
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
              {doc.href ? <a href={doc.href} target="_blank" rel="noopener noreferrer">{doc.title}</a> : doc.title}
            </li>
          ))}
        </ul>
      )}
    </article>
  );
}
