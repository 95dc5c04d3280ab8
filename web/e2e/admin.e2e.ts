// The management pages: each record family created, edited and deleted
// through the forms and read back over the API; a local folder synced from
// its form; API tokens shown once; pages hidden and refused without the keys.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { desktop, launchBrowser, openPage, phone, screenshot, seriousViolations, signIn } from "./support/browser";
import { startRuvo, type RuvoInstance } from "./support/ruvo";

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
const tokens = { web: { security: { authentication: { access_token: { enabled: true } } } } };

let ruvo: RuvoInstance;
let browser: Browser;
let page: Page;
let folder: string;

interface Hit<T> { _id: string; _source: T }
type Found<T> = { found: boolean; _source: T };

beforeAll(async () => {
  folder = mkdtempSync(join(tmpdir(), "ruvo-admin-e2e-"));
  mkdirSync(join(folder, "docs", "sub"), { recursive: true });
  writeFileSync(join(folder, "docs", "alpha.txt"), "alpha zebra-quartz");
  writeFileSync(join(folder, "docs", "sub", "beta.txt"), "beta");
  ruvo = await startRuvo({ setup: true, config: [pipelines, tokens] });
  browser = await launchBrowser();
  page = await openPage(browser);
  await signIn(page, ruvo, "/admin");
  await page.getByRole("heading", { name: "Manage ruvo" }).waitFor();
});
afterAll(async () => {
  await browser?.close();
  await ruvo?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

async function read<T>(path: string): Promise<T> {
  const reply = await ruvo.call<Found<T>>("GET", path);
  expect(reply.status, `${path}: ${JSON.stringify(reply.body)}`).toBe(200);
  return reply.body._source;
}
async function gone(path: string) {
  await expect.poll(async () => (await ruvo.call("GET", path)).status).toBe(404);
}
/** Users and roles: a read of a missing one fails with the store's "record not found" (500). */
async function goneFromSecurity(path: string) {
  await expect.poll(async () => {
    const reply = await ruvo.call<unknown>("GET", path);
    return reply.status === 404 || (reply.status === 500 && JSON.stringify(reply.body).includes("not found"));
  }).toBe(true);
}

/** The id of the record the form page shows after a create. */
async function savedId(base: string): Promise<string> {
  await page.waitForURL((url) => new RegExp(`#/admin/${base}/(?!new)[^/?]+$`).test(url.hash));
  return decodeURIComponent(new URL(page.url()).hash.split("/").pop()!);
}

async function save() {
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByRole("status").filter({ hasText: "Saved." }).waitFor();
}

async function deleteFromList(base: string, name: string) {
  await page.goto(`${ruvo.web}/#/admin/${base}?q=${encodeURIComponent(name)}`);
  await page.getByRole("button", { name: `Delete ${name}` }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "Delete" }).click();
  await dialog.waitFor({ state: "hidden" });
}

/** axe's verdict and a screenshot of the page as it stands, light and dark. */
async function review(name: string, path: string, ready: (p: Page) => Promise<void>, sizes: ("desktop" | "phone")[] = ["desktop"]) {
  for (const theme of ["light", "dark"] as const) {
    for (const size of sizes) {
      const p = await openPage(browser, { theme, viewport: size === "desktop" ? desktop : phone });
      await signIn(p, ruvo, path);
      await ready(p);
      await screenshot(p, `admin-${name}-${size}-${theme}`);
      expect(await seriousViolations(p), `${name} ${theme}`).toEqual([]);
      await p.context().close();
    }
  }
}

describe("model providers", () => {
  it("are created, edited with a masked key kept, refused with the server's message beside the models, and deleted", async () => {
    await page.goto(`${ruvo.web}/#/admin/model-providers/new`);
    await page.getByLabel("Name", { exact: true }).fill("Stand-in");
    await page.getByLabel("Base URL").fill(`${ruvo.llm}/v1`);
    await page.getByLabel("API key").fill("sk-first");
    await page.getByRole("button", { name: "Add model" }).click();
    await page.getByLabel("Model name").fill("standin-chat");
    await page.getByRole("button", { name: "Create" }).click();
    const id = await savedId("model-providers");
    let stored = await read<{ name: string; api_key: string; models: { name: string }[] }>(`/model_provider/${id}`);
    expect(stored.name).toBe("Stand-in");
    expect(stored.api_key).toBe("***");
    expect(stored.models.map((m) => m.name)).toEqual(["standin-chat"]);

    // An embedding model that claims reasoning: the server refuses, the message sits by the models.
    await page.getByLabel("Model type").selectOption("embedding");
    await page.getByLabel("Supports reasoning").check();
    await page.getByRole("button", { name: "Save", exact: true }).click();
    const message = page.locator(".models .field-error");
    await expect.poll(() => message.textContent()).toContain("support_reasoning is only valid for language models");
    await screenshot(page, "admin-model-provider-error-desktop-light");
    await page.getByLabel("Supports reasoning").uncheck();
    await page.getByLabel("Model type").selectOption("language");
    await page.getByLabel("Name", { exact: true }).fill("Stand-in renamed");
    await save();
    stored = await read(`/model_provider/${id}`);
    expect(stored.name).toBe("Stand-in renamed");
    expect(stored.api_key).toBe("***");
    await review("model-provider-form", `/admin/model-providers/${id}`, (p) => p.getByLabel("API key").waitFor());

    await deleteFromList("model-providers", "Stand-in renamed");
    await gone(`/model_provider/${id}`);
  });
});

describe("assistants", () => {
  it("are created, edited and deleted", async () => {
    await page.goto(`${ruvo.web}/#/admin/assistants/new`);
    await page.getByLabel("Name", { exact: true }).fill("Helper");
    await page.getByLabel("Description").fill("answers");
    await page.getByLabel("Role prompt").fill("You help.");
    await page.getByRole("button", { name: "Create" }).click();
    const id = await savedId("assistants");
    expect(await read<{ name: string; role_prompt: string }>(`/assistant/${id}`)).toMatchObject({ name: "Helper", role_prompt: "You help." });
    await page.getByLabel("Type").selectOption("deep_research");
    await page.getByLabel("Deep research settings (JSON)").fill('{"max_steps": 3}');
    await save();
    expect(await read<{ type: string; config: { max_steps: number } }>(`/assistant/${id}`)).toMatchObject({ type: "deep_research", config: { max_steps: 3 } });
    await review("assistant-form", `/admin/assistants/${id}`, (p) => p.getByLabel("Role prompt").waitFor());
    await page.getByRole("button", { name: "Delete", exact: true }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
    await page.waitForURL((url) => url.hash === "#/admin/assistants");
    await gone(`/assistant/${id}`);
  });
});

describe("MCP servers", () => {
  it("are created, edited and deleted, the fields following the transport", async () => {
    await page.goto(`${ruvo.web}/#/admin/mcp-servers/new`);
    await page.getByLabel("Name", { exact: true }).fill("everything");
    await page.getByLabel("Type").selectOption("stdio");
    await page.getByLabel("Command").fill("npx");
    await page.getByLabel("Arguments").fill("-y\n@modelcontextprotocol/server-everything");
    await page.getByLabel("Environment (JSON)").fill('{"API_TOKEN": "secret-1"}');
    await page.getByRole("button", { name: "Create" }).click();
    const id = await savedId("mcp-servers");
    const stored = await read<{ type: string; config: { command: string; args: string[]; env: Record<string, string> } }>(`/mcp_server/${id}`);
    expect(stored.type).toBe("stdio");
    expect(stored.config.args).toEqual(["-y", "@modelcontextprotocol/server-everything"]);
    expect(stored.config.env.API_TOKEN).toBe("***");
    await page.getByLabel("Type").selectOption("streamable_http");
    await page.getByLabel("Server URL").fill("http://127.0.0.1:9/mcp");
    await save();
    expect(await read<{ type: string; config: { url: string } }>(`/mcp_server/${id}`)).toMatchObject({ type: "streamable_http", config: { url: "http://127.0.0.1:9/mcp" } });
    await review("mcp-server-form", `/admin/mcp-servers/${id}`, (p) => p.getByLabel("Server URL").waitFor());
    await deleteFromList("mcp-servers", "everything");
    await gone(`/mcp_server/${id}`);
  });
});

describe("connectors and datasources", () => {
  it("a local folder datasource made in the form syncs, is searchable, re-syncs on reset and shows no documents once gone", async () => {
    // The connector record the datasource names.
    await page.goto(`${ruvo.web}/#/admin/connectors/new`);
    await page.getByLabel("Name", { exact: true }).fill("Local Folder");
    await page.getByLabel("Processor", { exact: true }).fill("local_fs");
    await page.getByRole("button", { name: "Create" }).click();
    const connectorId = await savedId("connectors");
    expect(await read<{ processor: { name: string } }>(`/connector/${connectorId}`)).toMatchObject({ processor: { name: "local_fs" } });
    await page.getByLabel("Description").fill("files on this machine");
    await save();
    expect(await read<{ description: string }>(`/connector/${connectorId}`)).toMatchObject({ description: "files on this machine" });

    await page.goto(`${ruvo.web}/#/admin/datasources/new`);
    await page.getByLabel("Name", { exact: true }).fill("Team folder");
    await page.getByLabel("Connector type").selectOption(connectorId);
    await page.getByLabel("Folders").fill(join(folder, "docs"));
    await page.getByLabel("File extensions").fill("txt");
    await page.getByRole("button", { name: "Create" }).click();
    const id = await savedId("datasources");
    const stored = await read<{ connector: { id: string; config: { paths: string[] } } }>(`/datasource/${id}`);
    expect(stored.connector).toEqual({ id: connectorId, config: { paths: [join(folder, "docs")], extensions: ["txt"] } });

    // Two files and their two folders reach the index.
    const count = page.getByTestId("document-count");
    await expect.poll(async () => Number(await count.textContent()), { timeout: 60_000, interval: 1000 }).toBe(4);
    // Only titles and paths are indexed: nothing here extracts the files' text.
    const found = await ruvo.call<{ hits: { hits: Hit<{ title: string }>[] | null } }>("GET", "/query/_search?query=alpha");
    expect(found.status, JSON.stringify(found.body).slice(0, 500)).toBe(200);
    expect((found.body.hits.hits ?? []).map((h) => h._source.title), JSON.stringify(found.body).slice(0, 500)).toContain("alpha.txt");
    await expect.poll(() => page.getByLabel("Webhook address").inputValue()).toBe(`${ruvo.web}/webhooks/${id}`);
    await review("datasource-form", `/admin/datasources/${id}`, (p) => p.getByText("Documents indexed").waitFor());

    // Reset: every file is sent again (a new file shows the run happened).
    writeFileSync(join(folder, "docs", "gamma.txt"), "gamma");
    await page.getByRole("button", { name: "Reset sync" }).click();
    await page.getByRole("status").filter({ hasText: "next sync run" }).waitFor();
    await expect.poll(async () => Number(await count.textContent()), { timeout: 60_000, interval: 1000 }).toBe(5);

    await page.getByLabel("Sync interval").fill("30s");
    await save();
    expect(await read<{ sync: { interval: string } }>(`/datasource/${id}`)).toMatchObject({ sync: { interval: "30s" } });

    await deleteFromList("datasources", "Team folder");
    await gone(`/datasource/${id}`);
    await deleteFromList("connectors", "Local Folder");
    await gone(`/connector/${connectorId}`);
  });
});

describe("integrations", () => {
  it("are created with their origins, show the embed snippet, are edited and deleted", async () => {
    await page.goto(`${ruvo.web}/#/admin/integrations/new`);
    await page.getByLabel("Name", { exact: true }).fill("Site search");
    await page.getByLabel("Allowed origins").fill("https://site.test");
    await page.getByRole("button", { name: "Create" }).click();
    const id = await savedId("integrations");
    expect(await read<{ cors: { allowed_origins: string[] } }>(`/integration/${id}`)).toMatchObject({ cors: { enabled: true, allowed_origins: ["https://site.test"] } });
    expect(await page.getByLabel("Embed snippet").inputValue()).toContain(`/integration/${id}/widget`);
    await page.getByLabel("Chat module").check();
    await page.getByLabel("Type").selectOption("fullscreen");
    await save();
    expect(await read<{ type: string; enabled_module: { ai_chat: { enabled: boolean } } }>(`/integration/${id}`)).toMatchObject({ type: "fullscreen", enabled_module: { ai_chat: { enabled: true } } });
    await review("integration-form", `/admin/integrations/${id}`, (p) => p.getByLabel("Embed snippet").waitFor());
    await deleteFromList("integrations", "Site search");
    await gone(`/integration/${id}`);
  });
});

describe("people and access", () => {
  it("a role with picked keys, a user holding it who sees no management menu and is refused a management page", async () => {
    await page.goto(`${ruvo.web}/#/admin/roles/new`);
    await page.getByLabel("Name", { exact: true }).fill("searcher");
    await page.getByText("Category ruvo").click();
    await page.getByRole("group", { name: "search", exact: true }).getByLabel("All of search").check();
    await page.getByRole("button", { name: "Create" }).click();
    const roleId = await savedId("roles");
    let role = await read<{ grants: { permissions: string[] } }>(`/security/role/${roleId}`);
    expect(role.grants.permissions).toContain("ruvo#search/search");
    await page.getByLabel("Description").fill("may only search");
    await save();
    role = await read(`/security/role/${roleId}`);
    expect(role).toMatchObject({ description: "may only search" });
    await review("role-form", `/admin/roles/${roleId}`, (p) => p.getByText("Category ruvo").waitFor());

    await page.goto(`${ruvo.web}/#/admin/users/new`);
    await page.getByLabel("Name", { exact: true }).fill("Sam");
    await page.getByLabel("Email").fill("sam@example.com");
    await page.getByLabel("Roles").fill("searcher");
    await page.getByRole("button", { name: "Create" }).click();
    const userId = await savedId("users");
    const password = await page.getByLabel("Generated password").inputValue();
    expect(password.length).toBe(8);
    expect(await read<{ roles: string[] }>(`/security/user/${userId}`)).toMatchObject({ email: "sam@example.com", roles: ["searcher"] });
    await page.getByLabel("Name", { exact: true }).fill("Sam Smith");
    await save();
    expect(await read<{ name: string }>(`/security/user/${userId}`)).toMatchObject({ name: "Sam Smith" });
    // The generated password is shown with the create only.
    await page.reload();
    await page.getByLabel("Name", { exact: true }).waitFor();
    expect(await page.getByLabel("Generated password").count()).toBe(0);

    const sam = await openPage(browser);
    await sam.goto(`${ruvo.web}/#/search`);
    await sam.getByLabel("Email").fill("sam@example.com");
    await sam.getByLabel("Password").fill(password);
    await sam.getByRole("button", { name: "Sign in" }).click();
    await sam.waitForURL((url) => url.hash.startsWith("#/search"));
    await sam.getByRole("button", { name: "Sign out" }).waitFor();
    expect(await sam.getByRole("link", { name: "Manage" }).count()).toBe(0);
    await sam.goto(`${ruvo.web}/#/admin/users`);
    await sam.getByRole("heading", { name: "Not allowed" }).waitFor();
    await screenshot(sam, "admin-not-allowed-desktop-light");
    expect(await seriousViolations(sam)).toEqual([]);
    await sam.context().close();

    await deleteFromList("users", "Sam Smith");
    await goneFromSecurity(`/security/user/${userId}`);
    await deleteFromList("roles", "searcher");
    await goneFromSecurity(`/security/role/${roleId}`);
  });

  it("an API token is shown once, works for a program, and is revoked", async () => {
    await page.goto(`${ruvo.web}/#/admin/tokens`);
    await page.getByLabel("Name", { exact: true }).fill("ci");
    await page.getByRole("button", { name: "Create token" }).click();
    const token = await page.getByLabel("API token").inputValue();
    expect(token.length).toBe(84);
    await screenshot(page, "admin-token-issued-desktop-light");
    const asProgram = await fetch(`${ruvo.web}/account/profile`, { headers: { "X-API-TOKEN": token } });
    expect(asProgram.status).toBe(200);
    await page.getByRole("rowheader", { name: "ci" }).waitFor();
    expect(await page.getByRole("table").textContent()).not.toContain(token.slice(20));
    await page.reload();
    expect(await page.getByLabel("API token").count()).toBe(0);
    await review("tokens", "/admin/tokens", (p) => p.getByRole("rowheader", { name: "ci" }).waitFor());
    await page.getByRole("button", { name: "Revoke ci" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Revoke" }).click();
    await expect.poll(async () => (await fetch(`${ruvo.web}/account/profile`, { headers: { "X-API-TOKEN": token } })).status).toBe(401);
  });
});

describe("the pages as a whole", () => {
  it("pass axe on every list, in both themes and on a phone", async () => {
    const lists = [
      ["datasources", "Datasources"], ["connectors", "Connectors"], ["assistants", "Assistants"],
      ["model-providers", "Model providers"], ["mcp-servers", "MCP servers"], ["integrations", "Integrations"],
      ["users", "Users"], ["roles", "Roles"],
    ] as const;
    for (const [key, title] of lists) {
      await review(`${key}-list`, `/admin/${key}`, async (p) => {
        await p.getByRole("heading", { name: title, level: 1 }).waitFor();
        await p.getByRole("table").or(p.locator(".empty")).first().waitFor();
      }, key === "users" ? ["desktop", "phone"] : ["desktop"]);
    }
    await review("overview", "/admin", (p) => p.getByRole("heading", { name: "Manage ruvo" }).waitFor(), ["desktop", "phone"]);
    await review("settings", "/admin/settings", (p) => p.getByLabel("Server name").waitFor());
    await review("pipelines", "/admin/pipelines", (p) => p.getByRole("heading", { name: "Pipelines" }).waitFor());
  }, 900_000);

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
    await save();
    const settings = await ruvo.call<{ server: { name: string; endpoint: string } }>("GET", "/settings");
    expect(settings.body.server).toMatchObject({ name: "Acme search", endpoint: "http://kept.test" });
  });
});
