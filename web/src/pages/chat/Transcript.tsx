// The conversation: stored messages (memoised, so a streaming reply never
// re-renders them) followed by the live exchange until the history holds it.
import { memo, useEffect, useMemo, useRef } from "react";
import type { ChatMessage } from "../../api/chat";
import type { SearchHit } from "../../api/client";
import { useI18n } from "../../i18n";
import { AssistantReply, UserMessage } from "./AssistantReply";
import { replyFromMessage } from "./reply";
import type { LiveReply } from "./useReplyStream";

// One empty list for every message without attachments, so memoised messages stay equal.
const noAttachments: string[] = [];

const StoredMessage = memo(function StoredMessage({ message }: { message: ChatMessage }) {
  const state = useMemo(() => (message.type === "assistant" ? replyFromMessage(message) : null), [message]);
  if (state) return <AssistantReply state={state} streaming={false} />;
  return <UserMessage text={message.message ?? ""} attachments={message.attachments ?? noAttachments} />;
});

const StoredMessages = memo(function StoredMessages({ hits }: { hits: SearchHit<ChatMessage>[] }) {
  return (
    <>
      {hits.map((hit) => (
        <li key={hit._id}>
          <StoredMessage message={hit._source} />
        </li>
      ))}
    </>
  );
});

export function Transcript({ hits, live }: { hits: SearchHit<ChatMessage>[]; live: LiveReply | null }) {
  const { t } = useI18n();
  const end = useRef<HTMLDivElement>(null);
  const stored = live?.userMessageId ? hits.some((h) => h._id === live.userMessageId) : false;
  const replied = live?.userMessageId ? hits.some((h) => h._source.reply_to_message === live.userMessageId) : false;
  const showLive = live && !(replied && !live.streaming);
  const answerLength = live?.state.answer.length ?? 0;

  // Follow the reply as it grows, unless the reader scrolled up.
  useEffect(() => {
    const box = end.current?.parentElement;
    if (!box) return;
    if (box.scrollHeight - box.scrollTop - box.clientHeight < 160) end.current?.scrollIntoView({ block: "end" });
  }, [answerLength, hits.length]);

  return (
    <div className="transcript" role="region" tabIndex={0} aria-label={t("chat.transcript")}>
      <ol className="messages">
        <StoredMessages hits={hits} />
        {showLive && !stored && (
          <li>
            <UserMessage text={live.request.message ?? ""} attachments={live.request.attachments ?? noAttachments} />
          </li>
        )}
        {showLive && (
          <li>
            <AssistantReply state={live.state} streaming={live.streaming} />
          </li>
        )}
      </ol>
      <div ref={end} />
    </div>
  );
}
