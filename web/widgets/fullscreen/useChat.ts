// One conversation with an assistant: the transcript, the streamed reply
// folded in as it arrives, and the session kept across reloads.
import { useCallback, useEffect, useRef, useState } from "react";
import { ApiError } from "../../src/api/client";
import type { WidgetApi } from "../../src/api/widget";
import type { MessageChunk, ReplySwitches } from "../../src/api/chat";
import { frameBatch } from "../../src/pages/chat/frameBatch";
import { applyChunks, emptyReply, replyFromMessage, type ReplyState } from "../../src/pages/chat/reply";
import { readReplyStream } from "../../src/pages/chat/stream";
import { readStored, writeStored } from "./stored";

export type Turn = { kind: "user"; text: string } | { kind: "assistant"; reply: ReplyState };

export function useChat(api: WidgetApi, integration: string, assistant: string, switches: ReplySwitches) {
  const [turns, setTurns] = useState<Turn[]>([]);
  const [streaming, setStreaming] = useState(false);
  const [failed, setFailed] = useState(false);
  const session = useRef<string | undefined>(readStored(integration).session);
  const running = useRef<AbortController | null>(null);

  useEffect(() => {
    const id = session.current;
    if (!id) return;
    const abort = new AbortController();
    api
      .history(id, abort.signal)
      .then((got) => {
        const restored: Turn[] = [];
        for (const hit of got.hits?.hits ?? []) {
          const message = hit._source;
          if (message?.type === "user") restored.push({ kind: "user", text: message.message ?? "" });
          else if (message?.type === "assistant") restored.push({ kind: "assistant", reply: replyFromMessage(message) });
        }
        setTurns((now) => (now.length ? now : restored));
      })
      .catch(() => {
        if (!abort.signal.aborted) setFailed(true);
      });
    return () => abort.abort();
  }, [api]);

  useEffect(() => () => running.current?.abort(), []);

  const updateReply = (change: (reply: ReplyState) => ReplyState) =>
    setTurns((now) => {
      const last = now[now.length - 1];
      if (last?.kind !== "assistant") return now;
      return [...now.slice(0, -1), { kind: "assistant", reply: change(last.reply) }];
    });
  // A burst of chunks is folded into the reply once per frame.
  const [chunks] = useState(() => frameBatch<MessageChunk>((batch) => updateReply((reply) => applyChunks(reply, batch))));

  const send = useCallback(
    async (text: string) => {
      const message = text.trim();
      if (!message || running.current) return;
      const abort = new AbortController();
      running.current = abort;
      setFailed(false);
      setStreaming(true);
      setTurns((now) => [...now, { kind: "user", text: message }, { kind: "assistant", reply: emptyReply }]);
      try {
        const response = session.current
          ? await api.continueChat(session.current, assistant, switches, { message }, abort.signal)
          : await api.startChat(assistant, switches, { message }, abort.signal);
        if (!response.body) throw new Error("no reply stream");
        await readReplyStream(response.body, {
          onStart(start) {
            if (start.sessionId && !session.current) {
              session.current = start.sessionId;
              writeStored(integration, { session: start.sessionId, assistant });
            }
          },
          onChunk: chunks.push,
        });
        chunks.flush();
      } catch (error) {
        chunks.flush();
        if (!abort.signal.aborted) {
          const reason = error instanceof ApiError ? error.reason : "";
          updateReply((reply) => ({ ...reply, end: { reason: "failed", error: reason } }));
        }
      } finally {
        running.current = null;
        setStreaming(false);
      }
    },
    [api, assistant, chunks, integration, switches],
  );

  const restart = useCallback(() => {
    running.current?.abort();
    session.current = undefined;
    writeStored(integration, { session: undefined });
    setTurns([]);
    setFailed(false);
  }, [integration]);

  return { turns, streaming, failed, send, restart };
}
