// A web site of another origin (its own port on 127.0.0.1) that embeds the
// widgets: each test puts the pages it needs under a path of its choosing.
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";

export interface HostSite {
  origin: string;
  /** Serves `html` at `path` from now on. */
  page(path: string, html: string): string;
  close(): Promise<void>;
}

export async function startHostSite(): Promise<HostSite> {
  const pages = new Map<string, string>();
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://host").pathname;
    const html = pages.get(path) ?? (path.startsWith("/doc/") ? `<!doctype html><title>${path}</title><p>${path}</p>` : null);
    if (html === null) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" }).end(html);
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return {
    origin,
    page(path, html) {
      pages.set(path, html);
      return origin + path;
    },
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

/** A page of the host site: its own heading and text around the embedding tag. */
export function hostHtml(script: string, head = ""): string {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Host site</title>${head}</head>
<body><header><h1 id="host-title">Host site</h1></header><main><p id="host-text">Text of the host page.</p>
${script}
<button id="host-button" type="button">Host button</button></main></body></html>`;
}
