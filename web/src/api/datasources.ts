// Datasources, listed for the search filters.
import { get, type SearchResponse } from "./client";

export interface Datasource {
  id: string;
  name: string;
  type?: string;
  icon?: string;
  enabled?: boolean;
  connector?: { id?: string };
}
/** GET /datasource/_search: the datasources the user can see, newest first. */
export const searchDatasources = (size = 100, signal?: AbortSignal) =>
  get<SearchResponse<Datasource>>("/datasource/_search", { query: { size }, signal });

