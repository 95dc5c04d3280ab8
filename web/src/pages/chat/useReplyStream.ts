// Runs one streamed reply: reads its chunks as they arrive and folds them
// into the live reply once per animation frame, so a burst of chunks costs
// one render; the transcript's finished messages are not touched.
import { useCallback, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { cancelReply, createSessionStream, sendMessageStream, type MessageChunk, type MessageRequest, type ReplySwitches } from "../../api/chat";
import { applyChunks, emptyReply, type ReplyState } from "./reply";
import { frameBatch, type FrameBatch } from "./frameBatch";
import { readReplyStream, type StreamStart } from "./stream";

export interface LiveReply {
  sessionId?: string;
  userMessageId?: string;
  assistantId: string;
  request: MessageRequest;
  state: ReplyState;
  streaming: boolean;
  error?: unknown;
}

export interface StartReply {
  sessionId?: string;
  assistantId: string;
  request: MessageRequest;
  switches: ReplySwitches;
  /** Called once the first line names the session (a new one for a new chat). */
  onStart?: (start: StreamStart) => void;
  onEnd?: (live: LiveReply) => void;
}

export function useReplyStream() {
  const [live, setLive] = useState<LiveReply | null>(null);
  const current = useRef<LiveReply | null>(null);
  const abort = useRef<AbortController | null>(null);

  const publish = useCallback((next: LiveReply) => {
    current.current = next;
    setLive(next);
  }, []);

  const fold = useCallback(
    (batch: MessageChunk[]) => {
      const base = current.current;
      // Committed at once, so the text is in the page before the next paint.
      if (base) flushSync(() => publish({ ...base, state: applyChunks(base.state, batch) }));
    },
    [publish],
  );
  // Made on first use, in an event rather than during render.
  const batch = useRef<FrameBatch<MessageChunk> | null>(null);
  const chunks = useCallback(() => (batch.current ??= frameBatch(fold)), [fold]);

  const start = useCallback(
    async (params: StartReply) => {
      abort.current?.abort();
      const controller = new AbortController();
      abort.current = controller;
      chunks().clear();
      publish({
        sessionId: params.sessionId,
        assistantId: params.assistantId,
        request: params.request,
        state: emptyReply,
        streaming: true,
      });
      try {
        const response = params.sessionId
          ? await sendMessageStream(params.sessionId, params.assistantId, params.request, params.switches, controller.signal)
          : await createSessionStream(params.assistantId, params.request, params.switches, controller.signal);
        if (!response.body) throw new Error("empty reply stream");
        await readReplyStream(response.body, {
          onStart: (begun) => {
            const base = current.current!;
            publish({ ...base, sessionId: begun.sessionId ?? base.sessionId, userMessageId: begun.userMessageId });
            params.onStart?.(begun);
          },
          onChunk: chunks().push,
        });
        chunks().flush();
        publish({ ...current.current!, streaming: false });
      } catch (error) {
        chunks().flush();
        if (controller.signal.aborted) return;
        publish({ ...current.current!, streaming: false, error });
      }
      if (abort.current === controller) abort.current = null;
      params.onEnd?.(current.current!);
    },
    [chunks, publish],
  );

  /** Asks the server to stop the reply; the stream then ends with its own reply_end. */
  const stop = useCallback(async () => {
    const reply = current.current;
    if (!reply?.streaming || !reply.sessionId || !reply.userMessageId) return;
    await cancelReply(reply.sessionId, reply.userMessageId);
  }, []);

  const clear = useCallback(() => {
    current.current = null;
    setLive(null);
  }, []);

  useEffect(() => () => abort.current?.abort(), []);

  return { live, start, stop, clear };
}
