// Document search, suggestions, recommendations, field metadata and icons.
import { buildPath, get, post, type SearchResponse } from "./client";

export type SearchMode = "keyword" | "semantic" | "hybrid";
export const searchModes: readonly SearchMode[] = ["keyword", "semantic", "hybrid"];

export interface DocumentSource {
  type?: string;
  name?: string;
  id?: string;
  icon?: string;
}
export interface SearchDocument {
  id?: string;
  created?: string;
  updated?: string;
  type?: string;
  category?: string;
  subcategory?: string;
  title?: string;
  summary?: string;
  content?: string;
  lang?: string;
  icon?: string;
  thumbnail?: string;
  cover?: string;
  tags?: string[];
  url?: string;
  size?: number;
  source?: DocumentSource;
  metadata?: { raw_content?: string; url_is_raw_content?: boolean; [key: string]: unknown };
  [key: string]: unknown;
}

/** The query string of one search request; names are the search route's own. */
export interface SearchRequest {
  query: string;
  search_type: SearchMode;
  datasource?: string;
  category?: string;
  /** Each entry becomes one `filter` parameter. */
  filter?: string[];
  from: number;
  size: number;
}

/** The search route's path with its query string, repeated filters included. */
export function searchPath(request: SearchRequest): string {
  const base = buildPath("/query/_search", {
    query: request.query,
    search_type: request.search_type,
    datasource: request.datasource,
    category: request.category,
    from: request.from,
    size: request.size,
  });
  const filters = (request.filter ?? []).map((f) => `filter=${encodeURIComponent(f)}`).join("&");
  return filters ? `${base}&${filters}` : base;
}

/**
 * Marks around the matched words of a highlight. Characters of Unicode's private
 * use area never stand for markup, so the fragments stay plain text that the
 * page escapes before it marks them (see highlightHTML).
 */
export const markOpen = "\uE000";
export const markClose = "\uE001";

const highlightBody = {
  highlight: {
    pre_tags: [markOpen],
    post_tags: [markClose],
    // The text is matched through the combined full text; its words are marked in the fields shown.
    require_field_match: false,
    fields: {
      title: { number_of_fragments: 0 },
      summary: { fragment_size: 200, number_of_fragments: 1 },
      content: { fragment_size: 200, number_of_fragments: 1 },
    },
  },
};

/** POST /query/_search: the parameters in the query string, the body only asks for highlights. */
export const searchDocuments = (request: SearchRequest, signal?: AbortSignal) =>
  post<SearchResponse<SearchDocument>>(searchPath(request), highlightBody, { signal });

export interface FieldMetadata {
  field_icon?: string;
  field_label?: string;
  field_description?: Record<string, string>;
  field_name?: string;
  field_data_type?: string;
  support_multi_select?: boolean;
}
export interface Suggestion<P = unknown> {
  suggestion: string;
  highlighted_suggestion?: string;
  score?: number;
  icon?: string;
  source?: string;
  url?: string;
  payload?: P;
}
export interface SuggestResponse<P = unknown> {
  query?: string;
  suggestions?: Suggestion<P>[];
}

/** GET /query/_suggest: document titles matching what has been typed. */
export const suggestDocuments = (query: string, size: number, signal?: AbortSignal) =>
  get<SuggestResponse>("/query/_suggest", { query: { query, size }, signal });

/** GET /query/_suggest/field_names: the configured searchable fields, in key order. */
export const suggestFieldNames = (size = 50, signal?: AbortSignal) =>
  get<SuggestResponse<FieldMetadata>>("/query/_suggest/field_names", { query: { size }, signal });

/** GET /query/_suggest/field_values: values of one field among the documents the user may see. */
export const suggestFieldValues = (field: string, query = "", size = 20, signal?: AbortSignal) =>
  get<SuggestResponse>("/query/_suggest/field_values", { query: { field_name: field, query, size }, signal });

/** GET /field_meta/:field_name: the metadata of the named fields (comma separated). */
export const getFieldMeta = (names: string[], signal?: AbortSignal) =>
  get<Record<string, FieldMetadata>>(`/field_meta/${names.map(encodeURIComponent).join(",")}`, { signal });

export interface Link {
  icon?: string;
  name?: string;
  description?: string;
  url?: string;
}
export interface RecommendCard {
  title: string;
  description?: string;
  icon?: string;
  url: string;
  category?: string;
  breadcrumbs?: Link[];
}
export interface RecommendResponse {
  recommendations?: RecommendCard[];
  total?: number;
}

/** GET /query/_recommend: the configured recommendations. */
export const getRecommendations = (signal?: AbortSignal) => get<RecommendResponse>("/query/_recommend", { signal });

export interface IconInfo {
  name: string;
  path: string;
  category: string;
  source: "icons" | "fonts" | string;
}

/** GET /icons/list: the server's image icons and icon-font glyphs (null when there are none). */
export const listIcons = (signal?: AbortSignal) => get<IconInfo[] | null>("/icons/list", { signal });
