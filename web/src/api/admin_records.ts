// The routes every managed record family shares: search, read, create,
// update, delete. Each family's own module builds its functions from these.
import { del, get, post, put, type GetResult, type Query, type SearchResponse, type WriteResult } from "./client";

export interface ListQuery {
  query?: string;
  from?: number;
  size?: number;
}

/** The functions of one record family, one per route. */
export interface RecordRoutes<T> {
  search(list: ListQuery, signal?: AbortSignal): Promise<SearchResponse<T>>;
  get(id: string, signal?: AbortSignal): Promise<GetResult<T>>;
  create(record: T): Promise<WriteResult>;
  update(id: string, record: T): Promise<WriteResult>;
  remove(id: string): Promise<WriteResult>;
}

export function listQuery(list: ListQuery): Query {
  return { query: list.query?.trim() || undefined, from: list.from ?? 0, size: list.size ?? 20 };
}

const one = (base: string, id: string) => `${base}${encodeURIComponent(id)}`;

/**
 * Routes under `base` ("/model_provider/"): POST base, GET/PUT/DELETE base+id,
 * GET base+"_search".
 */
export function recordRoutes<T>(base: string): RecordRoutes<T> {
  return {
    search: (list, signal) => get<SearchResponse<T>>(`${base}_search`, { query: listQuery(list), signal }),
    get: (id, signal) => get<GetResult<T>>(one(base, id), { signal }),
    create: (record) => post<WriteResult>(base, record),
    update: (id, record) => put<WriteResult>(one(base, id), record),
    remove: (id) => del<WriteResult>(one(base, id)),
  };
}
