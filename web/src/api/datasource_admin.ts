// Managing datasources: the record, its sync and its webhook.
import { del, get, post, type Acknowledgement, type SearchResponse } from "./client";
import { recordRoutes } from "./admin_records";

export interface DatasourceRecord {
  id?: string;
  name?: string;
  description?: string;
  type?: string;
  icon?: string;
  category?: string;
  tags?: string[];
  enabled?: boolean;
  connector?: { id?: string; config?: Record<string, unknown> };
  sync?: { enabled?: boolean; interval?: string; strategy?: string; page_size?: number };
  /** `secret` is what callers present; a read shows a kept one as "***". */
  webhook?: { enabled?: boolean; secret?: string };
  /** The pipeline a webhook call runs: a definition with its processors. */
  enrichment_pipeline?: { name?: string; processor?: unknown[]; [key: string]: unknown };
  created?: string;
  updated?: string;
}

/** /datasource/ — search hits carry no connector settings; a read masks the secrets in them. */
export const datasourceRoutes = recordRoutes<DatasourceRecord>("/datasource/");

/** POST /datasource/:id/_sync: a run starts now, whatever the schedule; 409 while one is running. */
export const syncNow = (id: string) =>
  post<Acknowledgement & { result?: string }>(`/datasource/${encodeURIComponent(id)}/_sync`);

/** What POST /datasource/_test_connection found: "ok", "failed" (with the error) or "untestable". */
export interface ConnectionTest {
  status: "ok" | "failed" | "untestable";
  error?: string;
}

/** POST /datasource/_test_connection: whether the settings reach the source, without a sync. */
export const testConnection = (record: DatasourceRecord) => post<ConnectionTest>("/datasource/_test_connection", record);

/** One sync run: "running", "succeeded", "partial" (some items failed) or "failed". */
export interface SyncRun {
  status: "running" | "succeeded" | "partial" | "failed";
  start: string;
  end?: string;
  seen: number;
  sent: number;
  failed: number;
  error?: string;
  item_errors?: string[];
}

/** The run going on (if any) and the last runs that ended, newest first. */
export interface SyncStatus {
  current?: SyncRun;
  runs: SyncRun[] | null;
}

/** GET /datasource/:id/_sync_status */
export const syncStatus = (id: string, signal?: AbortSignal) =>
  get<SyncStatus>(`/datasource/${encodeURIComponent(id)}/_sync_status`, { signal });

/** DELETE /datasource/:id/reset_last_modified_time: forget the incremental watermark. */
export const resetLastModified = (id: string) =>
  del<Acknowledgement>(`/datasource/${encodeURIComponent(id)}/reset_last_modified_time`);

/** Where an outside service pushes items into the datasource (POST, no login). */
export function webhookAddress(origin: string, id: string): string {
  return `${origin}/webhooks/${encodeURIComponent(id)}`;
}

/** GET /document/_search filtered to the datasource (all folders): how many documents it has indexed. */
export const countDatasourceDocuments = (id: string, signal?: AbortSignal) =>
  get<SearchResponse<unknown>>("/document/_search", {
    query: { filter: `source.id:any(${id})`, view: "list", size: 1 },
    signal,
  });
