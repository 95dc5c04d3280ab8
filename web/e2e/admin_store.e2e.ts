// The management console's extension store: the server's own catalogue
// rebuilt and an extension installed from it, and the client catalogue
// rebuilt from a repository served by a file server of its own.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createInterface } from "node:readline";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { reviewSignedIn } from "./support/browser";
import { closeAdmin, openAdmin, type AdminSession } from "./support/admin";
import { callOk } from "./support/chatSetup";
import { python, type RuvoInstance } from "./support/ruvo";

let ruvo: RuvoInstance;
let browser: Browser;
let page: Page;
let session: AdminSession;
let files: { root: string; url: string; process: ChildProcess };

// A pixel, enough to be an icon, an avatar and a screenshot.
const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");

/** A client-extension repository with one developer and one extension, and a file server for its assets and packages. */
async function startRepository(): Promise<typeof files> {
  const root = mkdtempSync(join(tmpdir(), "ruvo-store-e2e-"));
  const developer = join(root, "extensions", "acme");
  const extension = join(developer, "hello-tool");
  mkdirSync(join(developer, "assets"), { recursive: true });
  mkdirSync(join(extension, "assets"), { recursive: true });
  mkdirSync(join(root, "packages"));
  writeFileSync(join(developer, "developer.json"), JSON.stringify({
    name: "Acme Labs", avatar: "avatar.png", bio: "Small tools for busy people.", location: "Lisbon", github_handle: "acme-labs",
  }));
  writeFileSync(join(developer, "assets", "avatar.png"), png);
  writeFileSync(join(extension, "plugin.json"), JSON.stringify({
    name: "Hello Tool", description: "Says hello from the launcher.", type: "extension", category: "Productivity",
    icon: "icon.png", platforms: ["macos", "windows"], tags: ["greeting"], version: { number: "1.2" },
    url: { home: "https://hello.example" },
    commands: [{ name: "Say hello", description: "Greets the world." }],
    screenshots: [{ title: "The greeting", url: "shot.png" }],
  }));
  writeFileSync(join(extension, "assets", "icon.png"), png);
  writeFileSync(join(extension, "assets", "shot.png"), png);
  const child = spawn(python(), ["-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const line = await new Promise<string>((done, fail) => {
    createInterface({ input: child.stdout! }).once("line", done);
    child.once("exit", (code) => fail(new Error(`the file server ended with ${code}`)));
  });
  const port = / port (\d+)/.exec(line)?.[1];
  if (!port) throw new Error(`the file server said: ${line}`);
  return { root, url: `http://127.0.0.1:${port}`, process: child };
}

beforeAll(async () => {
  files = await startRepository();
  // The server is its own extension catalogue: installs come from its index.
  session = await openAdmin([{
    ruvo: { server: { store: { enabled: true } } },
    store: { extension: {
      enabled: true, repo_path: join(files.root, "extensions"), package_path: join(files.root, "packages"),
      base_url: files.url, package_base_url: "/packages",
    } },
  }]);
  ({ ruvo, browser, page } = session);
});
afterAll(async () => {
  await closeAdmin(session);
  files?.process.kill();
  if (files) rmSync(files.root, { recursive: true, force: true });
});

describe("the extension store", () => {
  it("rebuilds the catalogue, finds an extension and installs it into a record opened for editing", async () => {
    await page.goto(`${ruvo.web}/#/admin/store`);
    await page.getByRole("heading", { name: "Extension store", level: 1 }).waitFor();
    await page.getByRole("button", { name: "Rebuild catalogue" }).click();
    await page.getByRole("status").filter({ hasText: /The catalogue holds \d+ extensions/ }).waitFor();
    await page.getByRole("heading", { name: "Ollama", level: 2 }).waitFor();

    await page.getByLabel("Search the extension store").fill("Ollama");
    await page.getByRole("button", { name: "Search", exact: true }).click();
    await page.waitForURL((url) => url.hash.includes("q=Ollama"));
    const cards = page.locator(".store-item");
    await expect.poll(() => cards.locator("h2").allTextContents()).toContain("Ollama");

    await page.getByRole("button", { name: "Install Ollama" }).click();
    await page.waitForURL((url) => /#\/admin\/model-providers\/[^/]+$/.test(url.hash));
    const id = decodeURIComponent(new URL(page.url()).hash.split("/").pop()!);
    await page.getByRole("heading", { name: /^Edit Ollama-[a-z0-9]{6}$/ }).waitFor();
    const provider = await callOk<{ _source: { name: string; api_type: string; builtin?: boolean } }>(ruvo, "GET", `/model_provider/${id}`);
    expect(provider._source).toMatchObject({ api_type: "ollama", builtin: false });
    expect(provider._source.name).toMatch(/^Ollama-[a-z0-9]{6}$/);

    await reviewSignedIn(browser, ruvo, "admin2-store", "/admin/store", (p) => p.getByRole("heading", { name: "Ollama", level: 2 }).waitFor());

    // A template's own page: what it is, and its install.
    await page.goto(`${ruvo.web}/#/admin/store?q=Ollama`);
    await page.getByRole("link", { name: "Ollama", exact: true }).click();
    await page.getByRole("heading", { name: "Ollama", level: 1 }).waitFor();
    await page.getByRole("button", { name: "Install Ollama" }).waitFor();
    await page.locator("dd").filter({ hasText: /^Model provider$/ }).waitFor();
  });

  it("rebuilds the client catalogue from the repository, describes an extension with its developer and screenshots, and downloads it", async () => {
    await page.goto(`${ruvo.web}/#/admin/store`);
    await page.getByRole("link", { name: "Client extensions" }).click();
    await page.waitForURL((url) => url.hash === "#/admin/store/client");
    await page.getByLabel("Pack every extension again, even where its package exists").check();
    const rebuilt = page.waitForRequest((r) => r.url().includes("/store/extension/_reindex"));
    await page.getByRole("button", { name: "Rebuild catalogue" }).click();
    const query = new URL((await rebuilt).url()).searchParams;
    expect([query.get("overwrite_files"), query.get("reset_stats")]).toEqual(["true", null]);
    await page.getByRole("status").filter({ hasText: "The client catalogue was rebuilt." }).waitFor();

    await page.getByLabel("Search the client extensions").fill("hello");
    await page.getByRole("button", { name: "Search", exact: true }).click();
    await page.getByRole("link", { name: "Hello Tool", exact: true }).click();
    await page.getByRole("heading", { name: "Hello Tool", level: 1 }).waitFor();
    const id = decodeURIComponent(new URL(page.url()).hash.split("/").pop()!);
    const developer = page.getByRole("region", { name: "Developer" });
    await developer.getByText("Acme Labs").waitFor();
    await developer.getByText("Small tools for busy people.").waitFor();
    await page.getByRole("region", { name: "Commands" }).getByText("Say hello").waitFor();
    // The screenshot comes from the repository's file server, under the asset address the rebuild wrote.
    const shot = page.getByRole("img", { name: "The greeting" });
    await expect.poll(() => shot.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(1);
    expect(await shot.getAttribute("src")).toBe(`${files.url}/extensions/acme/hello-tool/assets/shot.png`);
    expect(await page.getByRole("link", { name: "Home page" }).getAttribute("href")).toBe("https://hello.example/");

    // The download counts the install and sends the browser on to the package.
    const download = page.getByRole("link", { name: "Download Hello Tool" });
    const href = new URL((await download.getAttribute("href"))!, ruvo.web).href;
    const reply = await fetch(href, { redirect: "manual" });
    expect(reply.status).toBe(303);
    const zip = await fetch(reply.headers.get("location")!);
    expect(zip.status).toBe(200);
    expect(Buffer.from(await zip.arrayBuffer()).subarray(0, 2).toString()).toBe("PK");
    const stored = await callOk<{ _source: { stats: { installs: number } } }>(ruvo, "GET", `/store/extension/${id}`);
    expect(stored._source.stats.installs).toBe(1);

    await reviewSignedIn(browser, ruvo, "admin2-store-client", `/admin/store/client/${id}`, async (p) => {
      await p.getByRole("img", { name: "The greeting" }).waitFor();
      await p.getByText("Acme Labs").waitFor();
    }, ["desktop", "phone"]);
    await reviewSignedIn(browser, ruvo, "admin2-store-client-list", "/admin/store/client", (p) => p.getByRole("link", { name: "Hello Tool", exact: true }).waitFor(), ["phone"]);
  });
});
