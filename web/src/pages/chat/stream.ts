// Reads a reply stream: one JSON value per line, the first line the
// acknowledgement of what was stored, every later line a MessageChunk.
import type { ChatMessage, MessageChunk, Session } from "../../api/chat";

/** What the first line says was stored: the session and the user message. */
export interface StreamStart {
  sessionId?: string;
  session?: Session;
  userMessageId?: string;
  userMessage?: ChatMessage;
}

/** Reads the first line of either form ("/chat/_create" object, "/chat/:id/_chat" array). */
export function parseStart(value: unknown): StreamStart {
  if (Array.isArray(value)) {
    const first = value[0] as { _id?: string; _source?: ChatMessage } | undefined;
    return { userMessageId: first?._id, userMessage: first?._source, sessionId: first?._source?.session_id };
  }
  if (value && typeof value === "object") {
    const ack = value as { _id?: string; _source?: Session; payload?: ChatMessage };
    return { sessionId: ack._id, session: ack._source, userMessageId: ack.payload?.id, userMessage: ack.payload };
  }
  return {};
}

function isChunk(value: unknown): value is MessageChunk {
  return !!value && typeof value === "object" && typeof (value as MessageChunk).chunk_type === "string";
}

/** Splits a byte stream into text lines; the remainder of a line waits for its end. */
export class LineSplitter {
  private decoder = new TextDecoder();
  private rest = "";

  push(bytes: Uint8Array | undefined, last = false): string[] {
    this.rest += bytes ? this.decoder.decode(bytes, { stream: !last }) : this.decoder.decode();
    const lines = this.rest.split("\n");
    this.rest = last ? "" : (lines.pop() ?? "");
    return lines.filter((line) => line.trim() !== "");
  }
}

export interface StreamHandlers {
  onStart(start: StreamStart): void;
  onChunk(chunk: MessageChunk): void;
}

/** Reads the whole stream; a line that is not JSON is skipped, never shown. */
export async function readReplyStream(body: ReadableStream<Uint8Array>, handlers: StreamHandlers): Promise<void> {
  const reader = body.getReader();
  const splitter = new LineSplitter();
  let started = false;
  const take = (line: string) => {
    let value: unknown;
    try {
      value = JSON.parse(line);
    } catch {
      return;
    }
    if (!started) {
      started = true;
      handlers.onStart(parseStart(value));
      return;
    }
    if (isChunk(value)) handlers.onChunk(value);
  };
  try {
    for (;;) {
      const { done, value } = await reader.read();
      for (const line of splitter.push(value, done)) take(line);
      if (done) return;
    }
  } finally {
    reader.releaseLock();
  }
}
