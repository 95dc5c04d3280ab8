// Reading and writing a nested member of a record by its dotted path
// ("connector.config.paths"), without changing the record given.

export type Json = Record<string, unknown>;

export function getPath(record: unknown, path: string): unknown {
  let node: unknown = record;
  for (const part of path.split(".")) {
    if (!node || typeof node !== "object") return undefined;
    node = (node as Json)[part];
  }
  return node;
}

/** A copy of `record` with `path` set to `value`; the objects on the way are copied, the rest shared. */
export function setPath<T>(record: T, path: string, value: unknown): T {
  const [head = "", ...rest] = path.split(".");
  const base: Json = record && typeof record === "object" && !Array.isArray(record) ? { ...(record as Json) } : {};
  base[head] = rest.length ? setPath(base[head], rest.join("."), value) : value;
  return base as T;
}

/** What the server shows in place of a secret it keeps. */
export const masked = "***";

/** Names of secrets, as the server recognises them when it masks and restores them. */
export function isSecretKey(key: string): boolean {
  return /secret|password|passwd|token|private_key|api_key|credential/i.test(key);
}
