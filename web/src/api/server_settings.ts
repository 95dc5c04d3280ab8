// The server's settings: identity, appearance, search and default models.
import { get, put, type Acknowledgement } from "./client";

export interface ModelId {
  provider_id?: string;
  id?: string;
}
export interface ServerSettings {
  server?: {
    name?: string;
    endpoint?: string;
    provider?: Record<string, string>;
    public?: boolean;
    encode_icon_to_base64?: boolean;
    [key: string]: unknown;
  };
  app_settings?: { chat?: { start_page?: { enabled?: boolean; introduction?: string; logo?: { light?: string; dark?: string } } } };
  search_settings?: { enabled?: boolean; integration?: string };
  default_model?: Record<string, ModelId | undefined>;
  document_processing?: { llm_generation_language?: string; [key: string]: unknown };
  [key: string]: unknown;
}

/** GET /settings (secrets removed). */
export const getServerSettings = (signal?: AbortSignal) => get<ServerSettings>("/settings", { signal });
/**
 * PUT /settings: a section sent replaces the stored one, so callers send
 * each section they change whole, as read.
 */
export const updateServerSettings = (settings: ServerSettings) => put<Acknowledgement>("/settings", settings);
