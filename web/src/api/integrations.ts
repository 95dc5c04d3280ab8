// Integrations: widgets embedded in other web sites.
import { recordRoutes } from "./admin_records";

export interface Integration {
  id?: string;
  name?: string;
  description?: string;
  type?: "searchbox" | "modal" | "page" | string;
  enabled?: boolean;
  guest?: { enabled?: boolean; run_as?: string };
  cors?: { enabled?: boolean; allowed_origins?: string[] };
  enabled_module?: {
    search?: { enabled?: boolean; datasource?: string[]; placeholder?: string };
    ai_chat?: { enabled?: boolean; assistants?: string[]; placeholder?: string };
    [module: string]: unknown;
  };
  appearance?: { theme?: string; language?: string; [key: string]: unknown };
  [key: string]: unknown;
}

export const integrationRoutes = recordRoutes<Integration>("/integration/");

/** The script tag a web site adds to show the integration's widget: alone, it mounts where it stands. */
export function embedSnippet(origin: string, id: string): string {
  const src = `${origin}/integration/${encodeURIComponent(id)}/widget`;
  return `<script src="${src}"></script>`;
}
