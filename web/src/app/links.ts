/** Only web links leave the console; anything else (javascript:, data:, a relative path) is not linked. */
export function webLink(url: string | undefined): string | undefined {
  if (!url) return undefined;
  try {
    const parsed = new URL(url);
    return parsed.protocol === "http:" || parsed.protocol === "https:" ? parsed.href : undefined;
  } catch {
    return undefined;
  }
}

/** An image address that may become an <img> source: web links, this server's paths and inline raster or SVG data (never run inside <img>). */
export function imageLink(url: string | undefined): string | undefined {
  const value = (url ?? "").trim();
  if (/^data:image\/[a-z0-9.+-]+[;,]/i.test(value)) return value;
  if (value.startsWith("/") && !value.startsWith("//")) return value;
  return webLink(value);
}
