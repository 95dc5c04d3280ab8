// Documents for browser tests: files in a temporary folder under a local-folder
// datasource owned by the signed-in administrator, stored straight into the
// stand-in engine (as tests/e2e/harness.py engine_put does) so that no sync
// pipeline has to run, then waited for until the search route finds them.
import { createHash } from "node:crypto";
import { mkdtempSync, mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import type { RuvoInstance } from "./ruvo";

export interface SeedFile {
  /** Path inside the folder, "/" separated. */
  name: string;
  content: string;
  title?: string;
  summary?: string;
  category?: string;
  tags?: string[];
  lang?: string;
  /** Give the document the 1024-dimension vector that semantic search looks at. */
  embed?: boolean;
}
export interface SeededDocument {
  id: string;
  title: string;
  path: string;
}
export interface SeededFolder {
  datasourceId: string;
  datasourceName: string;
  folder: string;
  documents: SeededDocument[];
}

/** The stand-in LLM's default embedding (tests/peers/llm/embed.py), so query and document vectors meet. */
export function embedVector(text: string, dims = 1024): number[] {
  const v = new Array<number>(dims).fill(0);
  for (const token of text.toLowerCase().match(/[\p{L}\p{N}_]+/gu) ?? []) {
    const digest = createHash("sha256").update(token, "utf8").digest();
    const bucket = digest.readUInt32BE(0) % dims;
    v[bucket]! += (digest[4]! & 1) === 0 ? 1 : -1;
  }
  const norm = Math.sqrt(v.reduce((sum, x) => sum + x * x, 0));
  return norm === 0 ? v : v.map((x) => Math.round((x / norm) * 1e6) / 1e6);
}

async function enginePut(ruvo: RuvoInstance, index: string, id: string, source: object): Promise<void> {
  const response = await fetch(`${ruvo.engine}/ruvo_${index}-v2/_doc/${encodeURIComponent(id)}?refresh=true`, {
    method: "PUT",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ ...source, id }),
  });
  if (!response.ok) throw new Error(`engine put ${index}/${id}: ${response.status} ${await response.text()}`);
}

let seeded = 0;

/** Writes `files` into a new folder and makes them documents of a new local-folder datasource. */
export async function seedLocalFolder(
  ruvo: RuvoInstance,
  files: SeedFile[],
  options: { name?: string; timeoutMs?: number } = {},
): Promise<SeededFolder> {
  const profile = await ruvo.call<{ id?: string }>("GET", "/account/profile");
  const owner = profile.body.id;
  if (profile.status !== 200 || !owner) throw new Error(`profile: ${profile.status} ${JSON.stringify(profile.body)}`);
  const n = ++seeded;
  const folder = mkdtempSync(join(tmpdir(), "ruvo-e2e-seed-"));
  const datasourceId = `seed-ds-${n}`;
  const datasourceName = options.name ?? `Seeded files ${n}`;
  const now = new Date().toISOString();

  await enginePut(ruvo, "connector", "local_fs", {
    name: "Local Folder",
    icon: "/assets/icons/connector/local_fs/icon.svg",
    created: now,
    updated: now,
  });
  await enginePut(ruvo, "datasource", datasourceId, {
    name: datasourceName,
    type: "connector",
    enabled: true,
    connector: { id: "local_fs", config: { paths: [folder] } },
    _system: { owner_id: owner },
    created: now,
    updated: now,
  });

  const documents: SeededDocument[] = [];
  for (const [index, file] of files.entries()) {
    const path = join(folder, ...file.name.split("/"));
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, file.content);
    const id = `seed-${n}-${index}`;
    const title = file.title ?? file.name;
    const text = [title, file.summary ?? "", file.content].join(" ");
    await enginePut(ruvo, "document", id, {
      title,
      content: file.content,
      summary: file.summary,
      category: file.category,
      tags: file.tags,
      lang: file.lang,
      type: "file",
      size: Buffer.byteLength(file.content),
      url: path,
      metadata: { url_is_raw_content: true },
      source: { type: "connector", name: datasourceName, id: datasourceId },
      _system: { owner_id: owner, parent_path: "/" },
      ...(file.embed ? { ai_insights: { embedding: { embedding1024: embedVector(text) } } } : {}),
      created: now,
      updated: now,
    });
    documents.push({ id, title, path });
  }
  await waitSearchable(ruvo, datasourceId, documents.length, options.timeoutMs ?? 20_000);
  return { datasourceId, datasourceName, folder, documents };
}

/** Waits until the browse route lists `count` documents of the datasource. */
async function waitSearchable(ruvo: RuvoInstance, datasourceId: string, count: number, timeoutMs: number): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  let last = "";
  while (Date.now() < deadline) {
    const filter = encodeURIComponent(`source.id:${datasourceId}`);
    const reply = await ruvo.call<{ hits?: { total?: { value?: number } | number } }>(
      "GET", `/document/_search?filter=${filter}&size=0`);
    const total = reply.body?.hits?.total;
    const found = typeof total === "number" ? total : (total?.value ?? 0);
    if (reply.status === 200 && found >= count) return;
    last = `${reply.status} ${JSON.stringify(reply.body).slice(0, 300)}`;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`seeded documents of ${datasourceId} not searchable: ${last}`);
}
