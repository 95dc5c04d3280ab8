// Shares of a resource (a datasource, an assistant, a folder) with users and teams.
import { get, post, type SearchResponse } from "./client";

export type ShareLevel = 0 | 1 | 2 | 4 | 8 | 16;
export const shareLevels: { value: ShareLevel; key: "view" | "comment" | "edit" | "share" | "all" }[] = [
  { value: 1, key: "view" },
  { value: 2, key: "comment" },
  { value: 4, key: "edit" },
  { value: 8, key: "share" },
  { value: 16, key: "all" },
];

export interface ShareRecord {
  id?: string;
  resource_type: string;
  resource_id: string;
  principal_type: string;
  principal_id: string;
  display_name?: string;
  permission: ShareLevel;
}
export interface ShareRequest {
  shares?: ShareRecord[];
  revokes?: { id: string }[];
}
/** Someone a resource can be shared with, as the principal search answers it. */
export interface Principal {
  id: string;
  /** "user", or "team" where an identity service provides teams. */
  type?: string;
  name?: string;
  /** A user's e-mail address. */
  description?: string;
}

/** The kinds of principal a share can name. */
export const principalKinds = ["user", "team"] as const;
export type PrincipalKind = (typeof principalKinds)[number];

/** GET /security/principal/_search: users or teams to share with (teams where an identity service provides them; `type` filters there); what was typed matches the start of a name too. */
export const searchPrincipals = (query: string, type: PrincipalKind, signal?: AbortSignal) =>
  get<SearchResponse<Principal>>("/security/principal/_search", {
    query: { query: query.trim() || undefined, type, fuzziness: 3, size: 10 },
    signal,
  });

/** POST /resources/shares/_batch_get: every share that applies to the resource. */
export const listShares = (resourceType: string, resourceId: string) =>
  post<ShareRecord[]>("/resources/shares/_batch_get", [{ resource_type: resourceType, resource_id: resourceId }]);

/** POST /resources/:type/:id/share: creates, changes and revokes shares. */
export const setShares = (resourceType: string, resourceId: string, body: ShareRequest) =>
  post<unknown>(`/resources/${encodeURIComponent(resourceType)}/${encodeURIComponent(resourceId)}/share`, body);
