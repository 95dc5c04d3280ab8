// The extension store: ready-made server records (datasources, connectors,
// assistants, MCP servers, model providers) installed with one request, and
// the client extensions (commands, scripts, quick links) offered for download.
import { get, post, type GetResult, type SearchResponse } from "./client";
import { listQuery, type ListQuery } from "./admin_records";

export interface Developer {
  id?: string;
  name?: string;
  avatar?: string;
  twitter_handle?: string;
  github_handle?: string;
  location?: string;
  website?: string;
  bio?: string;
}

/** What both kinds of extension describe themselves with. */
export interface StoreItem {
  id?: string;
  name?: string;
  description?: string;
  icon?: string;
  type?: string;
  category?: string;
  tags?: string[];
  platforms?: string[];
  developer?: Developer;
  contributors?: Developer[];
  url?: { code?: string; home?: string; download?: string };
  version?: { number?: string };
  screenshots?: { title?: string; url?: string }[];
  stats?: { installs?: number; views?: number };
}

export type ServerExtension = StoreItem;

export interface ClientExtension extends StoreItem {
  alias?: string;
  minimum_ruvo_version?: string;
  commands?: { name?: string; description?: string; type?: string }[];
}

/** GET /store/server/_search: one page of the catalogue; what was typed matches the start of a name too. */
export const searchServerExtensions = (list: ListQuery, signal?: AbortSignal) =>
  get<SearchResponse<ServerExtension>>("/store/server/_search", { query: listQuery(list), signal });

/** GET /store/server/:id: one template (its views counted). */
export const getServerExtension = (id: string, signal?: AbortSignal) =>
  get<GetResult<ServerExtension>>(`/store/server/${encodeURIComponent(id)}`, { signal });

/** POST /store/server/:id/_install: creates the record; its console path in "redirect_url" ("/model-provider/edit/<id>"). */
export const installServerExtension = (id: string) =>
  post<{ acknowledged: boolean; redirect_url?: string }>(`/store/server/${encodeURIComponent(id)}/_install`);

/** POST /store/server/_reindex: reads the templates of the server's configuration folder again. */
export const reindexServerExtensions = () => post<{ success: boolean; count: number }>("/store/server/_reindex");

/** GET /store/extension/_search: one page of the client extensions. */
export const searchClientExtensions = (list: ListQuery, signal?: AbortSignal) =>
  get<SearchResponse<ClientExtension>>("/store/extension/_search", { query: listQuery(list), signal });

/** GET /store/extension/:id: one client extension (its views counted). */
export const getClientExtension = (id: string, signal?: AbortSignal) =>
  get<GetResult<ClientExtension>>(`/store/extension/${encodeURIComponent(id)}`, { signal });

/** GET /store/developer/:id */
export const getDeveloper = (id: string, signal?: AbortSignal) =>
  get<GetResult<Developer>>(`/store/developer/${encodeURIComponent(id)}`, { signal });

/** The address that counts a download and sends the browser on to the package (303). */
export const clientExtensionDownload = (id: string) => `/store/extension/${encodeURIComponent(id)}/_download`;

export interface ClientReindex {
  /** Pack every extension again, even where its package exists. */
  overwrite_files?: boolean;
  /** Start the install and view counters from fresh figures. */
  reset_stats?: boolean;
}

/** POST /store/extension/_reindex: reads the repository folder again (answers an empty body). */
export const reindexClientExtensions = (options: ClientReindex) =>
  post<unknown>("/store/extension/_reindex", undefined, {
    query: { overwrite_files: options.overwrite_files ? "true" : undefined, reset_stats: options.reset_stats ? "true" : undefined },
  });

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
