// Runs one streamed reply: reads its chunks as they arrive and folds them
// into the live reply once per animation frame, so a burst of chunks costs
// one render; the transcript's finished messages are not touched.
import { useCallback, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { cancelReply, createSessionStream, sendMessageStream, type MessageChunk, type MessageRequest, type ReplySwitches } from "../../api/chat";
import { applyChunks, emptyReply, type ReplyState } from "./reply";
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
  const pending = useRef<MessageChunk[]>([]);
  // The pending flush: at the next animation frame (with a timer for a
  // hidden tab, where frames stop), or "soon" at the end of this read.
  const frame = useRef<{ raf: number; timer: ReturnType<typeof setTimeout> } | "soon" | null>(null);
  const lastFlush = useRef(0);
  const abort = useRef<AbortController | null>(null);

  const publish = useCallback((next: LiveReply) => {
    current.current = next;
    setLive(next);
  }, []);

  const flush = useCallback(() => {
    if (frame.current && frame.current !== "soon") {
      cancelAnimationFrame(frame.current.raf);
      clearTimeout(frame.current.timer);
    }
    frame.current = null;
    const base = current.current;
    if (!base || pending.current.length === 0) return;
    const chunks = pending.current;
    pending.current = [];
    lastFlush.current = performance.now();
    // Committed at once, so the text is in the page before the next paint.
    flushSync(() => publish({ ...base, state: applyChunks(base.state, chunks) }));
  }, [publish]);

  const schedule = useCallback(() => {
    if (frame.current) return;
    if (performance.now() - lastFlush.current >= 16) {
      // Nothing was shown during the last frame: show this read's chunks
      // once they are all folded, without waiting for the next frame.
      frame.current = "soon";
      queueMicrotask(() => frame.current === "soon" && flush());
      return;
    }
    // Later chunks of this frame wait for the next one.
    frame.current = { raf: requestAnimationFrame(flush), timer: setTimeout(flush, 100) };
  }, [flush]);

  const start = useCallback(
    async (params: StartReply) => {
      abort.current?.abort();
      const controller = new AbortController();
      abort.current = controller;
      pending.current = [];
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
          onChunk: (chunk) => {
            pending.current.push(chunk);
            schedule();
          },
        });
        flush();
        publish({ ...current.current!, streaming: false });
      } catch (error) {
        flush();
        if (controller.signal.aborted) return;
        publish({ ...current.current!, streaming: false, error });
      }
      if (abort.current === controller) abort.current = null;
      params.onEnd?.(current.current!);
    },
    [flush, publish, schedule],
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
