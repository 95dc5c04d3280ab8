// API tokens for programs that call the server without a browser session.
import { del, get, post, put, type SearchResponse } from "./client";

export interface AccessToken {
  id?: string;
  name?: string;
  description?: string;
  access_token?: string;
  type?: string;
  permissions?: string[];
  expire_in?: number;
}
export interface IssuedToken {
  _id: string;
  access_token: string;
  expire_in: number;
}
export interface TokenRequest {
  name?: string;
  description?: string;
  permissions?: string[];
}

/** GET /auth/access_token/_search — the token texts come back as "***". */
export const searchTokens = (signal?: AbortSignal) =>
  get<SearchResponse<AccessToken> | AccessToken[]>("/auth/access_token/_search", { signal });
/** POST /auth/access_token: the only answer that shows the token text. */
export const issueToken = (body: TokenRequest) => post<IssuedToken>("/auth/access_token", body);
export const updateToken = (id: string, body: TokenRequest) =>
  put<unknown>(`/auth/access_token/${encodeURIComponent(id)}`, body);
export const revokeToken = (id: string) => del<unknown>(`/auth/access_token/${encodeURIComponent(id)}`);
