// One document and its stored bytes.
import { get, send, totalOf, type GetResult, type SearchResponse } from "./client";
import type { SearchDocument } from "./search";

/** GET /document/:doc_id */
export const getDocument = (id: string, signal?: AbortSignal) =>
  get<GetResult<SearchDocument>>(`/document/${encodeURIComponent(id)}`, { signal });

/** GET /document/_search with no hits: how many documents the user may read. */
export const countDocuments = async (signal?: AbortSignal) =>
  totalOf(await get<SearchResponse<SearchDocument>>("/document/_search", { query: { size: 0 }, signal }));

/**
 * The raw-content route of a document on this server. The last element only names
 * the file for the browser; the title goes in escaped as one path segment.
 */
export function rawContentPath(id: string, title?: string): string {
  const hint = (title ?? "").trim() || id;
  return `/document/${encodeURIComponent(id)}/raw_content/${encodeURIComponent(hint)}`;
}

/** GET /document/:doc_id/raw_content/:hint, handed back as the response to read as text or bytes. */
export const fetchRawContent = (id: string, title?: string, signal?: AbortSignal) =>
  send("GET", rawContentPath(id, title), { signal, headers: { Accept: "*/*" } });
