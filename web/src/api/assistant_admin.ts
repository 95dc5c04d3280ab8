// Managing assistants (the chat page only reads them).
import { post, type WriteResult } from "./client";
import { recordRoutes } from "./admin_records";

export interface AssistantRecord {
  id?: string;
  name?: string;
  description?: string;
  icon?: string;
  type?: string;
  enabled?: boolean;
  builtin?: boolean;
  answering_model?: { provider_id?: string; name?: string };
  datasource?: { enabled?: boolean; ids?: string[]; visible?: boolean };
  mcp_servers?: { enabled?: boolean; ids?: string[] };
  role_prompt?: string;
  chat_settings?: { greeting_message?: string };
  config?: Record<string, unknown>;
  [key: string]: unknown;
}

export const assistantRoutes = recordRoutes<AssistantRecord>("/assistant/");

/** POST /assistant/:id/_clone: a copy named "<name>_copy". */
export const cloneAssistant = (id: string) => post<WriteResult>(`/assistant/${encodeURIComponent(id)}/_clone`);
