// The management pages that move data: a local folder synced from its
// datasource form, searchable, re-synced on reset; the pipelines page's stop
// and start; the settings page.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { phone, desktop, reviewSignedIn, screenshot } from "./support/browser";
import { closeAdmin, openAdmin, type AdminSession, deleteFromList, gone, read, save, savedId } from "./support/admin";
import type { RuvoInstance } from "./support/ruvo";

// The road of a synced file into the document index: dispatcher, merge, bulk.
const pipelines = {
  pipeline: [
    { name: "connector_dispatcher", auto_start: true, keep_running: true, retry_delay_in_ms: 1000,
      processor: [{ connector_dispatcher: { max_running_timeout_in_seconds: 60 } }] },
    { name: "document_merge", auto_start: true, keep_running: true, retry_delay_in_ms: 1000,
      processor: [{ indexing_merge: { input_queue: "indexing_documents", elasticsearch: "default",
        index_name: "ruvo_document-v2", key_field: "id", idle_timeout_in_seconds: 1,
        output_queue: { name: "document_bulk_requests" } } }] },
    { name: "document_indexing", auto_start: true, keep_running: true, retry_delay_in_ms: 1000,
      processor: [{ bulk_indexing: { queue_selector: { keys: ["document_bulk_requests"] }, elasticsearch: "default",
        idle_timeout_in_seconds: 1, detect_interval: 1000, skip_empty_queue: false,
        consumer: { group: "document_indexing", fetch_max_wait_ms: 1000 } } }] },
    { name: "console_echo", auto_start: true, keep_running: true, retry_delay_in_ms: 500,
      processor: [{ echo: { message: "console" } }] },
  ],
};

let ruvo: RuvoInstance;
let browser: Browser;
let page: Page;
let session: AdminSession;
let folder: string;

interface Hit<T> { _id: string; _source: T }

beforeAll(async () => {
  folder = mkdtempSync(join(tmpdir(), "ruvo-admin-e2e-"));
  mkdirSync(join(folder, "docs", "sub"), { recursive: true });
  writeFileSync(join(folder, "docs", "alpha.txt"), "alpha zebra-quartz");
  writeFileSync(join(folder, "docs", "sub", "beta.txt"), "beta");
  session = await openAdmin([pipelines]);
  ({ ruvo, browser, page } = session);
});
afterAll(async () => {
  await closeAdmin(session);
  if (folder) rmSync(folder, { recursive: true, force: true });
});

describe("connectors and datasources", () => {
  it("a local folder datasource made in the form syncs, is searchable, re-syncs on reset and shows no documents once gone", async () => {
    // The connector record the datasource names.
    await page.goto(`${ruvo.web}/#/admin/connectors/new`);
    await page.getByLabel("Name", { exact: true }).fill("Local Folder");
    await page.getByLabel("Processor", { exact: true }).fill("local_fs");
    await page.getByRole("button", { name: "Create" }).click();
    const connectorId = await savedId(page, "connectors");
    expect(await read<{ processor: { name: string } }>(ruvo, `/connector/${connectorId}`)).toMatchObject({ processor: { name: "local_fs" } });
    await page.getByLabel("Description").fill("files on this machine");
    await save(page);
    expect(await read<{ description: string }>(ruvo, `/connector/${connectorId}`)).toMatchObject({ description: "files on this machine" });

    await page.goto(`${ruvo.web}/#/admin/datasources/new`);
    await page.getByLabel("Name", { exact: true }).fill("Team folder");
    await page.getByLabel("Connector type").selectOption(connectorId);
    // "Test connection" says in words whether the folder can be read, before anything is saved.
    const tested = page.getByTestId("connection-test");
    for (const [path, words, size] of [
      [join(folder, "missing"), `Connection failed: local folder [${join(folder, "missing")}] does not exist`, phone],
      [join(folder, "docs"), "Connection succeeded: the settings reach the source.", desktop],
    ] as const) {
      await page.setViewportSize(size);
      await page.getByLabel("Folders").fill(path);
      await page.getByRole("button", { name: "Test connection" }).click();
      await expect.poll(() => tested.textContent(), { timeout: 15_000 }).toBe(words);
      await screenshot(page, `admin-datasource-test-connection-${size === phone ? "failed-phone" : "ok-desktop"}`);
    }
    await page.getByLabel("File extensions").fill("txt");
    await page.getByRole("button", { name: "Create" }).click();
    const id = await savedId(page, "datasources");
    const stored = await read<{ connector: { id: string; config: { paths: string[] } } }>(ruvo, `/datasource/${id}`);
    expect(stored.connector).toEqual({ id: connectorId, config: { paths: [join(folder, "docs")], extensions: ["txt"] } });

    // Two files and their two folders reach the index.
    const count = page.getByTestId("document-count");
    await expect.poll(async () => Number(await count.textContent()), { timeout: 60_000, interval: 1000 }).toBe(4);
    // Only titles and paths are indexed: nothing here extracts the files' text.
    const found = await ruvo.call<{ hits: { hits: Hit<{ title: string }>[] | null } }>("GET", "/query/_search?query=alpha");
    expect(found.status, JSON.stringify(found.body).slice(0, 500)).toBe(200);
    expect((found.body.hits.hits ?? []).map((h) => h._source.title), JSON.stringify(found.body).slice(0, 500)).toContain("alpha.txt");
    await expect.poll(() => page.getByLabel("Webhook address").inputValue()).toBe(`${ruvo.web}/webhooks/${id}`);
    await reviewSignedIn(browser, ruvo, "admin-datasource-form", `/admin/datasources/${id}`, (p) => p.getByText("Documents indexed").waitFor());

    // The run that indexed them is shown with its outcome and counts.
    const lastSync = page.getByTestId("last-sync");
    await expect.poll(() => lastSync.textContent(), { timeout: 30_000 }).toContain("Succeeded");
    expect(await lastSync.textContent()).toContain("4 read, 4 sent, 0 failed");
    // Its times read in the console's language, not the browser's.
    await page.evaluate(() => localStorage.setItem("ruvo.language", "zh-CN"));
    await page.reload();
    await expect.poll(() => lastSync.textContent(), { timeout: 30_000 }).toMatch(/\d{4}年\d{1,2}月\d{1,2}日/);
    await page.evaluate(() => localStorage.setItem("ruvo.language", "en-US"));
    await page.reload();
    await lastSync.getByText("Succeeded").waitFor();
    await reviewSignedIn(browser, ruvo, "admin-datasource-sync-succeeded", `/admin/datasources/${id}`,
      (p) => p.getByTestId("last-sync").getByText("Succeeded").waitFor(), ["desktop", "phone"]);

    // Reset: every file is sent again (a new file shows the run happened).
    writeFileSync(join(folder, "docs", "gamma.txt"), "gamma");
    await page.getByRole("button", { name: "Reset sync" }).click();
    await page.getByRole("status").filter({ hasText: "Sync started" }).waitFor();
    await expect.poll(async () => Number(await count.textContent()), { timeout: 60_000, interval: 1000 }).toBe(5);

    await page.getByLabel("Sync interval").fill("30s");
    await save(page);
    expect(await read<{ sync: { interval: string } }>(ruvo, `/datasource/${id}`)).toMatchObject({ sync: { interval: "30s" } });

    await deleteFromList(page, ruvo, "datasources", "Team folder");
    await gone(ruvo, `/datasource/${id}`);
    await deleteFromList(page, ruvo, "connectors", "Local Folder");
    await gone(ruvo, `/connector/${connectorId}`);
  });
});

describe("the sync state on the datasource page and list", () => {
  it("shows a run going on with its progress, then a failed run with its error, on a desktop and a phone", async () => {
    const big = join(folder, "big");
    // Big enough that its run is still going while the page is looked at.
    for (let d = 0; d < 200; d++) {
      mkdirSync(join(big, `d${d}`), { recursive: true });
      for (let f = 0; f < 100; f++) writeFileSync(join(big, `d${d}`, `f${f}.txt`), `file ${d} ${f}`);
    }
    const connector = await ruvo.call<{ _id: string }>("POST", "/connector/", {
      name: "Folders for the sync state", processor: { enabled: true, name: "local_fs" },
    });
    expect(connector.status, JSON.stringify(connector.body)).toBe(200);
    const made = await ruvo.call<{ _id: string }>("POST", "/datasource/", {
      name: "Big folder", type: "connector", enabled: true,
      connector: { id: connector.body._id, config: { paths: [big] } }, sync: { enabled: false, interval: "1h" },
    });
    expect(made.status, JSON.stringify(made.body)).toBe(200);
    const id = made.body._id;
    await page.setViewportSize(desktop);
    await page.goto(`${ruvo.web}/#/admin/datasources/${id}`);
    await page.getByText("Not synced yet").first().waitFor();

    // Running: a second press while the run goes on says so, and the
    // progress line grows while the page is open.
    await page.getByRole("button", { name: "Sync now" }).click();
    await page.getByRole("status").filter({ hasText: "Sync started" }).waitFor();
    await page.getByRole("button", { name: "Sync now" }).click();
    await page.getByRole("status").filter({ hasText: "already running" }).waitFor();
    const progress = page.getByTestId("sync-progress");
    try {
      await expect.poll(() => progress.textContent(), { timeout: 15_000, interval: 100 }).toContain("Sync running since");
    } catch (e) {
      const status = await ruvo.call("GET", `/datasource/${id}/_sync_status`);
      throw new Error(`${String(e)}; status ${JSON.stringify(status.body)}; page: ${await page.locator("main").textContent()}`, { cause: e });
    }
    await screenshot(page, "admin-datasource-sync-running-desktop-light");
    await page.setViewportSize(phone);
    await screenshot(page, "admin-datasource-sync-running-phone-light");
    await page.setViewportSize(desktop);
    await expect.poll(() => page.getByTestId("last-sync").textContent(), { timeout: 120_000 }).toContain("Succeeded");
    await expect.poll(() => progress.textContent()).toBe("");

    // Failed: the folder went away; the outcome and the error are in words.
    rmSync(big, { recursive: true, force: true });
    await page.getByRole("button", { name: "Sync now" }).click();
    await expect.poll(() => page.getByTestId("last-sync").textContent(), { timeout: 60_000 }).toContain("Failed");
    expect(await page.getByTestId("last-sync").textContent()).toContain(`lstat ${big}: No such file or directory`);
    await reviewSignedIn(browser, ruvo, "admin-datasource-sync-failed", `/admin/datasources/${id}`,
      (p) => p.getByTestId("last-sync").getByText("No such file or directory", { exact: false }).waitFor(), ["desktop", "phone"]);

    // The list's badge says the same.
    await page.goto(`${ruvo.web}/#/admin/datasources`);
    await expect.poll(() => page.getByRole("row", { name: /Big folder/ }).textContent(), { timeout: 15_000 }).toContain("Failed");
    await reviewSignedIn(browser, ruvo, "admin-datasource-list-sync", "/admin/datasources",
      (p) => p.getByRole("row", { name: /Big folder/ }).getByText("Failed").waitFor(), ["desktop", "phone"]);
    expect((await ruvo.call("DELETE", `/datasource/${id}`)).status).toBe(200);
    expect((await ruvo.call("DELETE", `/connector/${connector.body._id}`)).status).toBe(200);
  });
});

describe("the overview, pipelines and settings pages", () => {
  it("pass axe in both themes, the overview on a phone too", async () => {
    await reviewSignedIn(browser, ruvo, "admin-overview", "/admin", (p) => p.getByRole("heading", { name: "Manage ruvo" }).waitFor(), ["desktop", "phone"]);
    await reviewSignedIn(browser, ruvo, "admin-settings", "/admin/settings", (p) => p.getByLabel("Server name").waitFor());
    await reviewSignedIn(browser, ruvo, "admin-pipelines", "/admin/pipelines", (p) => p.getByRole("heading", { name: "Pipelines" }).waitFor());
  });

  it("stop and start a pipeline task from the pipelines page", async () => {
    const stateOf = async () =>
      (await ruvo.call<Record<string, { state: string }>>("GET", "/pipelines/_running")).body["console_echo"]?.state;
    await page.goto(`${ruvo.web}/#/admin/pipelines`);
    await page.getByRole("row", { name: /document_indexing/ }).waitFor();
    await page.getByRole("button", { name: "Stop console_echo" }).click();
    await expect.poll(stateOf, { timeout: 15_000 }).toBe("STOPPED");
    await page.getByRole("button", { name: "Start console_echo" }).click();
    await expect.poll(stateOf, { timeout: 15_000 }).not.toBe("STOPPED");
    await page.getByRole("button", { name: "Stop console_echo" }).waitFor();
  });

  it("save the server's name from the settings page without losing its address", async () => {
    await ruvo.call("PUT", "/settings", { server: { name: "before", endpoint: "http://kept.test" } });
    await page.goto(`${ruvo.web}/#/admin/settings`);
    await page.getByLabel("Server name").fill("Acme search");
    await save(page);
    const settings = await ruvo.call<{ server: { name: string; endpoint: string } }>("GET", "/settings");
    expect(settings.body.server).toMatchObject({ name: "Acme search", endpoint: "http://kept.test" });
  });
});
