// The extension store: ready-made server records (datasources, connectors,
// assistants, MCP servers, model providers) installed with one request.
import { get, post, type SearchResponse } from "./client";
import { listQuery, type ListQuery } from "./admin_records";

export interface ServerExtension {
  id?: string;
  name?: string;
  description?: string;
  icon?: string;
  type?: string;
  category?: string;
  tags?: string[];
  developer?: { id?: string; name?: string };
  version?: { number?: string };
  stats?: { installs?: number; views?: number };
}

/** GET /store/server/_search: one page of the catalogue; what was typed matches the start of a name too. */
export const searchServerExtensions = (list: ListQuery, signal?: AbortSignal) =>
  get<SearchResponse<ServerExtension>>("/store/server/_search", { query: listQuery(list), signal });

/** POST /store/server/:id/_install: creates the record; its console path in "redirect_url" ("/model-provider/edit/<id>"). */
export const installServerExtension = (id: string) =>
  post<{ acknowledged: boolean; redirect_url?: string }>(`/store/server/${encodeURIComponent(id)}/_install`);

/** POST /store/server/_reindex: reads the templates of the server's configuration folder again. */
export const reindexServerExtensions = () => post<{ success: boolean; count: number }>("/store/server/_reindex");

// The record pages of the console by the path segment the install answers.
const pages: Record<string, string> = {
  "data-source": "datasources",
  connector: "connectors",
  "ai-assistant": "assistants",
  "mcp-server": "mcp-servers",
  "model-provider": "model-providers",
};

/** The console route of an installed record, from the install's "redirect_url"; null for anything else. */
export function installedRoute(redirectUrl: string | undefined): string | null {
  const match = /^\/([a-z-]+)\/edit\/([^/?#]+)$/.exec(redirectUrl ?? "");
  const page = match ? pages[match[1]!] : undefined;
  return page ? `/admin/${page}/${match![2]}` : null;
}
