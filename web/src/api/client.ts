// The one place the console talks HTTP. Every route has a typed function in
// a module beside this one; pages never call fetch themselves.

/** An answer of the server that is not a success, in its error shape. */
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly reason: string,
    readonly body: unknown,
  ) {
    super(reason);
    this.name = "ApiError";
  }
}

export type Query = Record<string, string | number | boolean | undefined | null>;

export interface RequestOptions {
  query?: Query;
  body?: unknown;
  signal?: AbortSignal;
  headers?: Record<string, string>;
  /** Prefix of the path: another server's address (the widgets); none for the console's own server. */
  base?: string;
  /** Whose cookies go along; the console's own by default. */
  credentials?: RequestCredentials;
  /** "manual": a redirect is the answer (a success), not followed. */
  redirect?: RequestRedirect;
}

type UnauthorizedListener = () => void;
let onUnauthorized: UnauthorizedListener | null = null;

/** Called on every 401 answer (except the login's own), so the app can ask for a sign-in. */
export function setUnauthorizedListener(listener: UnauthorizedListener | null): void {
  onUnauthorized = listener;
}

export function buildPath(path: string, query?: Query): string {
  if (!query) return path;
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query)) {
    if (value !== undefined && value !== null && value !== "") params.set(key, String(value));
  }
  const text = params.toString();
  return text ? `${path}${path.includes("?") ? "&" : "?"}${text}` : path;
}

/** The text of the server's error shape: {"status":…, "error":{"reason":…}}, or what else it sent. */
export function reasonOf(body: unknown, status: number): string {
  if (body && typeof body === "object") {
    const error = (body as { error?: unknown }).error;
    if (error && typeof error === "object") {
      const reason = (error as { reason?: unknown }).reason;
      if (typeof reason === "string" && reason) return reason;
    }
    if (typeof error === "string" && error) return error;
    const message = (body as { message?: unknown }).message;
    if (typeof message === "string" && message) return message;
  }
  if (typeof body === "string" && body.trim()) return body.trim().slice(0, 300);
  return `HTTP ${status}`;
}

async function readBody(response: Response): Promise<unknown> {
  const text = await response.text();
  if (!text) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
}

/** Sends one request with the session cookie; the decoded JSON, or an ApiError. */
export async function request<T>(method: string, path: string, options: RequestOptions = {}): Promise<T> {
  const response = await send(method, path, options);
  return (await readBody(response)) as T;
}

/** Like request, but hands back the raw response (streams, downloads) once its status is a success. */
export async function send(method: string, path: string, options: RequestOptions = {}): Promise<Response> {
  const headers: Record<string, string> = { Accept: "application/json", ...options.headers };
  let body: BodyInit | undefined;
  if (options.body instanceof FormData) {
    body = options.body;
  } else if (options.body !== undefined) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(options.body);
  }
  const response = await fetch((options.base ?? "") + buildPath(path, options.query), {
    method,
    headers,
    body,
    signal: options.signal,
    credentials: options.credentials ?? "same-origin",
    redirect: options.redirect,
  });
  if (!response.ok && response.type !== "opaqueredirect") {
    const decoded = await readBody(response);
    if (response.status === 401 && path !== "/account/login" && !options.base) onUnauthorized?.();
    throw new ApiError(response.status, reasonOf(decoded, response.status), decoded);
  }
  return response;
}

export const get = <T>(path: string, options?: RequestOptions) => request<T>("GET", path, options);
export const post = <T>(path: string, body?: unknown, options?: RequestOptions) =>
  request<T>("POST", path, { ...options, body });
export const put = <T>(path: string, body?: unknown, options?: RequestOptions) =>
  request<T>("PUT", path, { ...options, body });
export const del = <T>(path: string, options?: RequestOptions) => request<T>("DELETE", path, options);

/** Common reply shapes of the server. */
export interface Acknowledgement {
  acknowledged: boolean;
  message?: string;
}
export interface WriteResult {
  _id: string;
  result: "created" | "updated" | "deleted" | "not_found";
}
export interface GetResult<T> {
  found: boolean;
  _id: string;
  _source: T;
}
export interface SearchHit<T> {
  _id: string;
  _score?: number;
  _source: T;
  highlight?: Record<string, string[]>;
}
export interface SearchResponse<T> {
  took?: number;
  hits: { total: { value: number; relation?: string } | number; hits: SearchHit<T>[] };
  aggregations?: Record<string, { buckets?: { key: string; doc_count: number }[] }>;
}

export function totalOf(response: SearchResponse<unknown>): number {
  const total = response.hits?.total;
  return typeof total === "number" ? total : (total?.value ?? 0);
}
