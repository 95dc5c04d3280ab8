// Managing assistants (the chat page only reads them).
import { post, type WriteResult } from "./client";
import { recordRoutes } from "./admin_records";
import type { Assistant } from "./assistants";

/** An assistant as the management form edits it: what chat reads, and its prompts and settings. */
export interface AssistantRecord extends Assistant {
  role_prompt?: string;
  chat_settings?: { greeting_message?: string };
  [key: string]: unknown;
}

export const assistantRoutes = recordRoutes<AssistantRecord>("/assistant/");

/** POST /assistant/:id/_clone: a copy named "<name>_copy". */
export const cloneAssistant = (id: string) => post<WriteResult>(`/assistant/${encodeURIComponent(id)}/_clone`);
