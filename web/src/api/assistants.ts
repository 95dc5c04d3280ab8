// Assistants the user may chat with.
import { get, type GetResult, type SearchResponse } from "./client";

export interface ModelRef {
  provider_id?: string;
  name?: string;
}
export interface Assistant {
  id?: string;
  name?: string;
  description?: string;
  icon?: string;
  type?: string;
  enabled?: boolean;
  builtin?: boolean;
  answering_model?: ModelRef;
  datasource?: { enabled?: boolean; ids?: string[]; visible?: boolean };
  tools?: { enabled?: boolean };
  mcp_servers?: { enabled?: boolean; ids?: string[] };
  config?: Record<string, unknown>;
}

export const searchAssistants = (size = 100) =>
  get<SearchResponse<Assistant>>("/assistant/_search", { query: { size } });
export const getAssistant = (id: string) => get<GetResult<Assistant>>(`/assistant/${encodeURIComponent(id)}`);
