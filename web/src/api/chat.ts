// Chat sessions, their messages and the streamed reply routes.
import { buildPath, del, get, post, put, send, type Acknowledgement, type SearchResponse } from "./client";

export interface Session {
  id?: string;
  status?: string;
  title?: string;
  summary?: string;
  manually_renamed_title?: boolean;
  visible?: boolean;
  created?: string;
  updated?: string;
}

export interface ProcessingDetails {
  order: number;
  type: string;
  description?: string;
  payload?: unknown;
}

export interface ChatMessage {
  id?: string;
  created?: string;
  type: "user" | "assistant" | "system";
  session_id?: string;
  message?: string;
  attachments?: string[];
  reply_to_message?: string;
  details?: ProcessingDetails[] | null;
  up_vote?: number;
  down_vote?: number;
  assistant_id?: string;
  payload?: unknown;
}

/** One line of a reply stream after the first. */
export interface MessageChunk {
  session_id?: string;
  message_id?: string;
  message_type: string;
  reply_to_message?: string;
  chunk_sequence?: number;
  chunk_type: string;
  message_chunk: string;
  tool_call_message_chunk?: string;
}

export interface MessageRequest {
  message?: string;
  attachments?: string[];
}

/** The request switches of a reply, sent as query parameters. */
export interface ReplySwitches {
  search?: boolean;
  deep_thinking?: boolean;
  mcp?: boolean;
  datasource?: string;
}

/** The query of a reply route: the assistant and the switches (the console and the widgets send the same). */
export function switchQuery(assistantId: string, switches: ReplySwitches) {
  return {
    assistant_id: assistantId,
    search: switches.search,
    deep_thinking: switches.deep_thinking,
    mcp: switches.mcp,
    datasource: switches.datasource,
  };
}

export const listSessions = (size = 50) =>
  get<SearchResponse<Session>>("/chat/_history", { query: { size } });
export const getSession = (id: string) =>
  get<{ found: boolean; _id: string; _source: Session }>(`/chat/${encodeURIComponent(id)}`);
export const renameSession = (id: string, title: string) =>
  put<{ _id: string; result: string }>(`/chat/${encodeURIComponent(id)}`, { title });
export const deleteSession = (id: string) => del<{ _id: string; result: string }>(`/chat/${encodeURIComponent(id)}`);
export const openSession = (id: string) =>
  post<{ found: boolean; _id: string; _source?: Session }>(`/chat/${encodeURIComponent(id)}/_open`);
export const getSessionHistory = (id: string, size = 200) =>
  get<SearchResponse<ChatMessage>>(`/chat/${encodeURIComponent(id)}/_history`, { query: { size } });
export const cancelReply = (sessionId: string, messageId: string) =>
  post<Acknowledgement>(buildPath(`/chat/${encodeURIComponent(sessionId)}/_cancel`, { message_id: messageId }));

/** POST /chat/_create with a message: the streamed reply (first line: the new session). */
export const createSessionStream = (
  assistantId: string,
  body: MessageRequest,
  switches: ReplySwitches,
  signal?: AbortSignal,
) => send("POST", "/chat/_create", { query: switchQuery(assistantId, switches), body, signal });

/** POST /chat/:id/_chat: the streamed reply (first line: the stored user message, in an array). */
export const sendMessageStream = (
  sessionId: string,
  assistantId: string,
  body: MessageRequest,
  switches: ReplySwitches,
  signal?: AbortSignal,
) =>
  send("POST", `/chat/${encodeURIComponent(sessionId)}/_chat`, {
    query: switchQuery(assistantId, switches),
    body,
    signal,
  });
