// Connector records: one kind of source and the processor that fetches for it.
import { get, send } from "./client";
import { recordRoutes } from "./admin_records";

export interface ConnectorRecord {
  id?: string;
  name?: string;
  description?: string;
  category?: string;
  icon?: string;
  tags?: string[];
  url?: string;
  path_hierarchy?: boolean;
  builtin?: boolean;
  oauth_connect_implemented?: boolean;
  config?: Record<string, unknown>;
  processor?: { enabled?: boolean; name?: string };
  assets?: { icons?: Record<string, string> };
}

export const connectorRoutes = recordRoutes<ConnectorRecord>("/connector/");

/**
 * Where a connector's OAuth flow starts: most connectors use
 * "/connector/:id/oauth_connect", a few a route named after their type.
 */
export function oauthConnectPath(connector: ConnectorRecord): string {
  const id = encodeURIComponent(connector.id ?? "");
  const kind = connector.processor?.name ?? connector.id ?? "";
  if (["dropbox", "box", "feishu", "lark"].includes(kind)) return `/connector/${id}/${kind}/connect`;
  return `/connector/${id}/oauth_connect`;
}

/** Every connector, for the datasource form's picker. */
export const listConnectors = (signal?: AbortSignal) =>
  get<{ hits: { hits: { _id: string; _source: ConnectorRecord }[] } }>("/connector/_search", {
    query: { size: 200 },
    signal,
  });

/**
 * Asks the connector's OAuth start route without following it: its redirect
 * to the provider means the browser may go there; a refusal (settings
 * missing, say) is an ApiError to show in the console instead of a raw page.
 */
export const checkOAuthConnect = (connector: ConnectorRecord) =>
  send("GET", oauthConnectPath(connector), { redirect: "manual", headers: { Accept: "application/json" } });
