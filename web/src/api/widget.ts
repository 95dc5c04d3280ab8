// The routes the embedded widgets call on their server: every request names
// the integration in "APP-INTEGRATION-ID" (the guest login) and the
// visitor's secret in "APP-VISITOR-ID", and carries no cookie of the page
// the widget sits on.
import { switchQuery, type ChatMessage, type MessageRequest, type ReplySwitches } from "./chat";
import { buildPath, request, send, type GetResult, type RequestOptions, type SearchResponse } from "./client";
import { visitorSecret } from "./visitor";
import { markClose, markOpen, searchPath, type SearchDocument, type SuggestResponse } from "./search";

/** The members of an integration record the widgets read. */
export interface WidgetSettings {
  name?: string;
  type?: string;
  enabled?: boolean;
  hotkey?: string;
  options?: { accent_color?: unknown; [key: string]: unknown } | null;
  enabled_module?: {
    search?: { enabled?: boolean; placeholder?: string; datasource?: string[] };
    ai_chat?: {
      enabled?: boolean;
      placeholder?: string;
      assistants?: string[];
      start_page_config?: {
        enabled?: boolean;
        logo?: { light?: string; dark?: string };
        introduction?: string;
        display_assistants?: string[];
      };
    };
    features?: string[];
  };
  appearance?: { theme?: string; language?: string };
}

export interface AssistantInfo {
  id?: string;
  name?: string;
  description?: string;
  icon?: string;
}

const searchHighlight = {
  highlight: {
    pre_tags: [markOpen],
    post_tags: [markClose],
    fields: {
      title: { number_of_fragments: 0 },
      summary: { fragment_size: 160, number_of_fragments: 1 },
      content: { fragment_size: 160, number_of_fragments: 1 },
    },
  },
};

/** The widget's calls, bound to one server (`endpoint`, no trailing "/") and one integration. */
export function widgetApi(endpoint: string, integrationId: string) {
  const base: RequestOptions = {
    base: endpoint,
    credentials: "omit",
    headers: { "APP-INTEGRATION-ID": integrationId, "APP-VISITOR-ID": visitorSecret(integrationId) },
  };
  const call = <T>(method: string, path: string, options: RequestOptions = {}) =>
    request<T>(method, path, { ...base, ...options });
  const stream = (path: string, options: RequestOptions) => send("POST", path, { ...base, ...options });
  const id = encodeURIComponent(integrationId);
  return {
    /** GET /integration/:id: the settings that decide what the widget shows. */
    settings: (signal?: AbortSignal) => call<GetResult<WidgetSettings>>("GET", `/integration/${id}`, { signal }),
    /** GET /query/_suggest: titles of documents matching what was typed. */
    suggest: (query: string, size: number, signal?: AbortSignal) =>
      call<SuggestResponse>("GET", "/query/_suggest", { query: { query, size }, signal }),
    /** POST /query/_search: one page of documents, the matches marked in title and summary. */
    search: (query: string, from: number, size: number, signal?: AbortSignal) =>
      call<SearchResponse<SearchDocument>>("POST", searchPath({ query, search_type: "keyword", from, size }), {
        body: searchHighlight,
        signal,
      }),
    /** GET /integration/:id/chat/_suggest: up to three suggested questions. */
    topics: (signal?: AbortSignal) => call<string[]>("GET", `/integration/${id}/chat/_suggest`, { signal }),
    /** POST /assistant/_search: the named assistants the guest may see. */
    assistants: (ids: string[], signal?: AbortSignal) =>
      call<SearchResponse<AssistantInfo>>("POST", "/assistant/_search", {
        body: { query: { terms: { id: ids } }, size: ids.length },
        signal,
      }),
    /** POST /chat/_create: a new session with the first message; the reply streamed. */
    startChat: (assistantId: string, switches: ReplySwitches, body: MessageRequest, signal?: AbortSignal) =>
      stream(buildPath("/chat/_create", switchQuery(assistantId, switches)), { body, signal }),
    /** POST /chat/:id/_chat: the next message of a session; the reply streamed. */
    continueChat: (
      sessionId: string,
      assistantId: string,
      switches: ReplySwitches,
      body: MessageRequest,
      signal?: AbortSignal,
    ) =>
      stream(buildPath(`/chat/${encodeURIComponent(sessionId)}/_chat`, switchQuery(assistantId, switches)), {
        body,
        signal,
      }),
    /** GET /chat/:id/_history: the stored messages of a session, oldest first. */
    history: (sessionId: string, signal?: AbortSignal) =>
      call<SearchResponse<ChatMessage>>("GET", `/chat/${encodeURIComponent(sessionId)}/_history`, {
        query: { size: 200 },
        signal,
      }),
  };
}

export type WidgetApi = ReturnType<typeof widgetApi>;
