// Addresses that come from documents or settings: only web links, resolved
// against the widget's server, may become an href or an image source.
export function safeLink(raw: string | undefined, endpoint: string): string | undefined {
  if (!raw) return undefined;
  try {
    const url = new URL(raw, `${endpoint || location.origin}/`);
    return url.protocol === "https:" || url.protocol === "http:" ? url.href : undefined;
  } catch {
    return undefined;
  }
}

/** A colour from the integration's options, only when the browser reads it as one. */
export function safeColor(raw: unknown): string | undefined {
  return typeof raw === "string" && raw.length < 64 && CSS.supports("color", raw) ? raw : undefined;
}
