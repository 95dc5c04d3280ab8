// Datasources and connectors, listed for the search filters.
import { get, type SearchResponse } from "./client";

export interface Datasource {
  id: string;
  name: string;
  type?: string;
  icon?: string;
  enabled?: boolean;
  connector?: { id?: string };
}
export interface Connector {
  id: string;
  name?: string;
  icon?: string;
  assets?: { icons?: Record<string, string> };
}

/** GET /datasource/_search: the datasources the user can see, newest first. */
export const searchDatasources = (size = 100, signal?: AbortSignal) =>
  get<SearchResponse<Datasource>>("/datasource/_search", { query: { size }, signal });

/** GET /connector/_search */
export const searchConnectors = (size = 100, signal?: AbortSignal) =>
  get<SearchResponse<Connector>>("/connector/_search", { query: { size }, signal });
