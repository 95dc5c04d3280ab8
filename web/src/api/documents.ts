// One document and its stored bytes.
import { get, send, type GetResult } from "./client";
import type { SearchDocument } from "./search";

/** GET /document/:doc_id */
export const getDocument = (id: string, signal?: AbortSignal) =>
  get<GetResult<SearchDocument>>(`/document/${encodeURIComponent(id)}`, { signal });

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
