// The management forms a team relies on: every reference to another record
// picked by name, a datasource's settings as its connector declares them, a
// webhook made to work from the console, and a narrow account's refusals
// read as sentences.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { inEachLook, looks, openPage, reviewSignedIn, screenshot, seriousViolations, type SizeName } from "./support/browser";
import { closeAdmin, openAdmin, read, save, savedId, type AdminSession } from "./support/admin";
import type { RuvoInstance } from "./support/ruvo";

let ruvo: RuvoInstance;
let browser: Browser;
let page: Page;
let session: AdminSession;
const ids = { provider: "", datasource: "", mcp: "", admin: "", assistant: "" };
const both: SizeName[] = ["desktop", "phone"];

async function created(path: string, body: object): Promise<string> {
  const reply = await ruvo.call<{ _id: string }>("POST", path, body);
  expect(reply.status, JSON.stringify(reply.body)).toBeLessThan(300);
  return reply.body._id;
}

/** The labels of the page's text inputs that ask for an identifier by hand. */
function inputsAskingForIds(p: Page): Promise<string[]> {
  return p.evaluate(() =>
    [...document.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>("main input, main textarea")]
      .filter((el) => !["checkbox", "radio", "hidden", "submit", "button"].includes(el.type) && !el.readOnly)
      .map((el) => (el.labels?.[0]?.textContent ?? el.getAttribute("aria-label") ?? "").replace(/\*$/, "").trim())
      .filter((label) => /\bIDs?$/.test(label)),
  );
}

beforeAll(async () => {
  session = await openAdmin([{ web: { security: { authentication: { access_token: { enabled: true } } } } }]);
  ({ ruvo, browser, page } = session);
  ids.provider = await created("/model_provider/", {
    name: "Stand-in", api_type: "openai", base_url: `${ruvo.llm}/v1`, api_key: "sk-stand-in", enabled: true,
    models: [{ name: "standin-chat", type: "language" }, { name: "standin-embed", type: "embedding" }],
  });
  ids.datasource = await created("/datasource/", {
    name: "Handbook", type: "connector", enabled: true, sync: { enabled: false },
    connector: { id: "local_fs", config: { paths: [mkdtempSync(join(tmpdir(), "ruvo-handbook-"))] } },
  });
  ids.mcp = await created("/mcp_server/", { name: "Tools", type: "streamable_http", enabled: true, config: { url: "http://127.0.0.1:9/mcp" } });
  const users = await ruvo.call<{ hits: { hits: { _id: string; _source: { email: string } }[] } }>("GET", "/security/user/_search");
  ids.admin = users.body.hits.hits.find((h) => h._source.email === ruvo.admin.email)!._id;
});
afterAll(() => closeAdmin(session));

describe("references to other records", () => {
  it("are pickers of names in the assistant form, with the provider's models and All for datasources and tools", async () => {
    await page.goto(`${ruvo.web}/#/admin/assistants/new`);
    await page.getByLabel("Name", { exact: true }).fill("Helper");
    await page.getByRole("group", { name: "Answering model provider" }).getByLabel("Stand-in").check();
    const model = page.getByLabel("Answering model", { exact: true });
    await expect.poll(() => model.locator("option").allTextContents()).toEqual(["Choose a model", "standin-chat"]);
    await model.selectOption("standin-chat");
    await page.getByLabel("Search datasources").check();
    const datasources = page.getByRole("group", { name: "Datasources searched" });
    await datasources.getByLabel("Filter datasources").fill("hand");
    await datasources.getByLabel("Handbook").check();
    await page.getByLabel("Use MCP servers").check();
    await page.getByRole("group", { name: "MCP servers used" }).getByLabel("All MCP servers").check();
    expect(await inputsAskingForIds(page)).toEqual([]);
    await page.getByRole("button", { name: "Create" }).click();
    ids.assistant = await savedId(page, "assistants");
    expect(await read(ruvo, `/assistant/${ids.assistant}`)).toMatchObject({
      answering_model: { provider_id: ids.provider, name: "standin-chat" },
      datasource: { enabled: true, ids: [ids.datasource] },
      mcp_servers: { enabled: true, ids: ["*"] },
    });
    await reviewSignedIn(browser, ruvo, "team-assistant-form", `/admin/assistants/${ids.assistant}`, (p) => p.getByLabel("Handbook").waitFor(), both);
  });

  it("are pickers in the integration form, whose guest access runs as a picked user and then lets a widget in", async () => {
    await page.goto(`${ruvo.web}/#/admin/integrations/new`);
    await page.getByLabel("Name", { exact: true }).fill("Help site");
    await page.getByText("With guest access off").waitFor();
    await page.getByLabel("Chat module").check();
    await page.getByRole("group", { name: "Assistants offered" }).getByLabel("Helper").check();
    await page.getByLabel("Guest access").check();
    const runAs = page.getByRole("group", { name: "Run as" });
    await runAs.getByText("Visitors act as this user").waitFor();
    await runAs.getByLabel(ruvo.admin.name).check();
    expect(await inputsAskingForIds(page)).toEqual([]);
    await page.getByRole("button", { name: "Create" }).click();
    const id = await savedId(page, "integrations");
    expect(await read(ruvo, `/integration/${id}`)).toMatchObject({
      guest: { enabled: true, run_as: ids.admin },
      enabled_module: { search: { datasource: ["*"] }, ai_chat: { enabled: true, assistants: [ids.assistant] } },
    });
    // What a widget sends: its integration's header and no cookie.
    const widget = await fetch(`${ruvo.web}/query/_search?query=handbook`, { headers: { "APP-INTEGRATION-ID": id } });
    expect(widget.status).toBe(200);
    await reviewSignedIn(browser, ruvo, "team-integration-form", `/admin/integrations/${id}`, (p) => p.getByRole("group", { name: "Run as" }).waitFor(), both);
  });

  it("are pickers in the settings, each model field offering the provider's models of its kind", async () => {
    await page.goto(`${ruvo.web}/#/admin/settings`);
    await page.getByRole("group", { name: "Answering model: provider" }).getByLabel("Stand-in").check();
    const answering = page.getByLabel("Answering model: model");
    await expect.poll(() => answering.locator("option").allTextContents()).toEqual(["Choose a model", "standin-chat"]);
    await answering.selectOption("standin-chat");
    await page.getByRole("group", { name: "Embedding model: provider" }).getByLabel("Stand-in").check();
    await expect.poll(() => page.getByLabel("Embedding model: model").locator("option").allTextContents()).toEqual(["Choose a model", "standin-embed"]);
    await page.getByRole("group", { name: "Integration used by the search page" }).getByLabel("Help site").check();
    expect(await inputsAskingForIds(page)).toEqual([]);
    await save(page);
    const settings = await ruvo.call<{ default_model: { answering_model: object }; search_settings: { integration: string } }>("GET", "/settings");
    expect(settings.body.default_model.answering_model).toMatchObject({ provider_id: ids.provider, id: "standin-chat" });
    expect(settings.body.search_settings.integration).not.toBe("");
    await reviewSignedIn(browser, ruvo, "team-settings", "/admin/settings", (p) => p.getByRole("group", { name: "Answering model: provider" }).waitFor(), both);
  });

  it("show names in the lists: the connector's, and types in words", async () => {
    await page.goto(`${ruvo.web}/#/admin/datasources`);
    const row = page.getByRole("row", { name: /Handbook/ });
    await expect.poll(() => row.textContent()).toContain("Local Folder");
    expect(await row.textContent()).not.toContain("local_fs");
    await page.goto(`${ruvo.web}/#/admin/model-providers`);
    await expect.poll(() => page.getByRole("row", { name: /Stand-in/ }).textContent()).toContain("OpenAI-compatible");
  });
});

describe("a model provider", () => {
  it("is tried from its form with the key it keeps, and a wrong address says why it failed", async () => {
    await page.goto(`${ruvo.web}/#/admin/model-providers/${ids.provider}`);
    const test = page.getByRole("button", { name: "Test" });
    const cases = [
      { url: `${ruvo.llm}/v1`, want: /^The model standin-chat answered/, role: "status" as const },
      { url: "http://127.0.0.1:9/v1", want: /^The provider did not answer: .+/, role: "alert" as const },
    ];
    for (const c of cases) {
      await page.getByLabel("Base URL").fill(c.url);
      await test.click();
      await expect.poll(() => page.locator(".provider-test").getByRole(c.role).textContent(), { timeout: 40_000 }).toMatch(c.want);
    }
    await screenshot(page, "team-provider-tested-desktop-light");
    expect(await seriousViolations(page)).toEqual([]);
  });
});

describe("a datasource's settings", () => {
  it("follow the GitHub connector's declared fields, the token write-only, a list kept as typed", async () => {
    await page.goto(`${ruvo.web}/#/admin/datasources/new`);
    await page.getByLabel("Name", { exact: true }).fill("Code");
    await page.getByLabel("Connector type").selectOption({ label: "GitHub" });
    const token = page.getByLabel("Access token");
    expect(await token.getAttribute("type")).toBe("password");
    await token.fill("ghp_not_a_real_token");
    await page.getByLabel("Owner (user or organisation)").fill("octo");
    const repos = page.getByLabel("Repositories (empty: all)");
    await repos.click();
    await page.keyboard.type("a");
    await page.keyboard.press("Enter");
    await page.keyboard.type("b c");
    expect(await repos.inputValue()).toBe("a\nb c");
    await page.getByLabel("Issues", { exact: true }).check();
    expect(await page.getByLabel("Pull requests").isChecked()).toBe(false);
    expect(await page.getByLabel("Connector settings (JSON)").count()).toBe(0);
    await page.getByRole("button", { name: "Create" }).click();
    const id = await savedId(page, "datasources");
    const stored = await read<{ connector: { id: string; config: Record<string, unknown> } }>(ruvo, `/datasource/${id}`);
    expect(stored.connector).toEqual({ id: "github", config: { token: "***", owner: "octo", repos: ["a", "b c"], index_issues: true } });
    // A kept token leaves its required box empty, and the form saves all the same.
    await page.getByLabel("Owner (user or organisation)").fill("octo-org");
    await save(page);
    expect((await read<typeof stored>(ruvo, `/datasource/${id}`)).connector.config).toMatchObject({ token: "***", owner: "octo-org" });
    await reviewSignedIn(browser, ruvo, "team-datasource-github", `/admin/datasources/${id}`, (p) => p.getByLabel("Access token").waitFor(), both);
  });

  it("set up a webhook from the console that then accepts an outside call with its secret", async () => {
    await page.goto(`${ruvo.web}/#/admin/datasources/${ids.datasource}`);
    await page.getByLabel("Accept webhook calls").check();
    await page.getByRole("button", { name: "Generate a secret" }).click();
    const secret = await page.getByLabel("New webhook secret").inputValue();
    expect(secret).toMatch(/^[0-9a-f]{64}$/);
    await save(page);
    const address = `${ruvo.web}/webhooks/${encodeURIComponent(ids.datasource)}`;
    expect(await page.getByLabel("Webhook URL").inputValue()).toBe(address);
    expect(await page.getByLabel("Header", { exact: true }).inputValue()).toBe(`Authorization: Bearer ${secret}`);
    expect(await read(ruvo, `/datasource/${ids.datasource}`)).toMatchObject({ webhook: { enabled: true, secret: "***" } });

    const call = (headers: Record<string, string>) => fetch(address, { method: "POST", headers: { "Content-Type": "application/json", ...headers }, body: "{}" });
    const accepted = await call({ Authorization: `Bearer ${secret}` });
    expect(accepted.status).toBe(200);
    expect(await accepted.json()).toMatchObject({ acknowledged: true });
    expect((await call({ "X-Gitlab-Token": secret })).status).toBe(200);
    expect((await call({ Authorization: "Bearer wrong" })).status).toBe(404);

    await page.getByLabel("Enrichment pipeline").selectOption("gitlab");
    await expect.poll(() => page.getByLabel("Pipeline definition (JSON)").inputValue()).toContain("gitlab_incoming_message");
    await screenshot(page, "team-datasource-webhook-desktop-light");
    await save(page);
    expect(await read(ruvo, `/datasource/${ids.datasource}`)).toMatchObject({
      webhook: { enabled: true, secret: "***" },
      enrichment_pipeline: { processor: [{ gitlab_incoming_message: expect.objectContaining({ on_events: ["open", "update"] }) }] },
    });
    // The pipeline runs after the answer, which stays an acknowledgement.
    expect((await call({ Authorization: `Bearer ${secret}` })).status).toBe(200);
    await reviewSignedIn(browser, ruvo, "team-datasource-webhook", `/admin/datasources/${ids.datasource}`, (p) => p.getByLabel("Webhook URL").waitFor(), both);
  });
});

describe("an OAuth connector not set up yet", () => {
  it("answers Connect in the console, with where to set it up", async () => {
    await page.goto(`${ruvo.web}/#/admin/datasources/new`);
    await page.getByLabel("Connector type").selectOption({ label: "Google Drive" });
    await page.getByRole("button", { name: "Connect Google Drive" }).click();
    await page.locator(".oauth .notice [role=alert]").waitFor();
    expect(page.url()).toContain("#/admin/datasources/new");
    const setUp = page.getByRole("link", { name: "Google Drive's connector settings" });
    expect(await setUp.getAttribute("href")).toBe("#/admin/connectors/google_drive");
    await reviewSignedIn(browser, ruvo, "team-oauth-not-set-up", "/admin/datasources/new", async (p) => {
      await p.getByLabel("Connector type").selectOption({ label: "Google Drive" });
      await p.getByRole("button", { name: "Connect Google Drive" }).click();
      await p.locator(".oauth .notice [role=alert]").waitFor();
    }, both);
  });
});

describe("an MCP server", () => {
  it("switched to a local command keeps no address or headers of its old transport", async () => {
    const id = await created("/mcp_server/", {
      name: "Remote tools", type: "streamable_http", enabled: true,
      config: { url: "http://127.0.0.1:9/mcp", headers: { Authorization: "Bearer old" } },
    });
    await page.goto(`${ruvo.web}/#/admin/mcp-servers/${id}`);
    await page.getByLabel("Type").selectOption("stdio");
    await page.getByLabel("Command").fill("npx");
    await save(page);
    const stored = await read<{ type: string; config: Record<string, unknown> }>(ruvo, `/mcp_server/${id}`);
    expect(stored.type).toBe("stdio");
    expect(stored.config).toMatchObject({ command: "npx" });
    expect(stored.config.url ?? null).toBeNull();
    expect(stored.config.headers ?? null).toBeNull();
    await reviewSignedIn(browser, ruvo, "team-mcp-form", `/admin/mcp-servers/${id}`, (p) => p.getByLabel("Command").waitFor(), both);
  });
});

describe("an API token", () => {
  it("is renamed and narrowed to picked permissions after it is issued", async () => {
    await page.goto(`${ruvo.web}/#/admin/tokens`);
    await page.getByLabel("Name", { exact: true }).fill("ci");
    await page.getByRole("button", { name: "Create token" }).click();
    await page.getByLabel("API token").waitFor();
    await page.getByRole("button", { name: "Edit ci" }).click();
    const editor = page.getByRole("form", { name: "Edit the token ci" });
    await editor.getByLabel("Name", { exact: true }).fill("ci-search");
    // A token issued without a choice holds all of its owner's keys, so each group starts open.
    await editor.getByRole("group", { name: "Datasources", exact: true }).getByLabel("All of Datasources").uncheck();
    await editor.getByRole("group", { name: "Datasources", exact: true }).getByLabel("List and search").check();
    await editor.getByRole("button", { name: "Save" }).click();
    await page.getByRole("rowheader", { name: "ci-search" }).waitFor();
    type Token = { name: string; permissions: string[] };
    const tokens = (await ruvo.call<Token[] | { hits: { hits: { _source: Token }[] } }>("GET", "/auth/access_token/_search")).body;
    const token = (Array.isArray(tokens) ? tokens : tokens.hits.hits.map((h) => h._source)).find((tk) => tk.name === "ci-search");
    expect(token?.permissions.filter((p) => p.startsWith("ruvo#datasource/"))).toEqual(["ruvo#datasource/search"]);
    await reviewSignedIn(browser, ruvo, "team-token-edit", "/admin/tokens", async (p) => {
      await p.getByRole("button", { name: "Edit ci-search" }).click();
      await p.getByRole("form", { name: "Edit the token ci-search" }).getByRole("group", { name: "Datasources", exact: true }).waitFor();
    }, both);
  });
});

describe("a narrow account", () => {
  it("reads a refusal as a sentence, and the role editor names permissions in words", async () => {
    await page.goto(`${ruvo.web}/#/admin/roles/new`);
    await page.getByLabel("Name", { exact: true }).fill("readers");
    await page.locator("summary", { hasText: /^Datasources \(/ }).click();
    await page.getByRole("group", { name: "Datasources", exact: true }).getByLabel("List and search").check();
    await page.getByRole("button", { name: "Create" }).click();
    const roleId = await savedId(page, "roles");
    expect(await read<{ grants: { permissions: string[] } }>(ruvo, `/security/role/${roleId}`)).toMatchObject({ grants: { permissions: ["ruvo#datasource/search"] } });
    await reviewSignedIn(browser, ruvo, "team-role-form", `/admin/roles/${roleId}`, (p) => p.locator("summary", { hasText: /^Datasources \(/ }).waitFor(), both);

    const user = await ruvo.call<{ id: string; password: string }>("POST", "/security/user/", { name: "Nia", email: "nia@example.com", roles: ["readers"] });
    // The user's roles are picked by name, the built-in admin among them.
    await reviewSignedIn(browser, ruvo, "team-user-form", `/admin/users/${encodeURIComponent(user.body.id)}`, async (p) => {
      const roles = p.getByRole("group", { name: "Roles" });
      await roles.getByLabel("admin", { exact: true }).waitFor();
      expect(await roles.getByLabel("readers", { exact: true }).isChecked()).toBe(true);
    }, both);
    const nia = await openPage(browser);
    await nia.goto(`${ruvo.web}/#/search`);
    await nia.getByLabel("Email").fill("nia@example.com");
    await nia.getByLabel("Password").fill(user.body.password);
    await nia.getByRole("button", { name: "Sign in" }).click();
    await nia.getByRole("button", { name: "Sign out" }).waitFor();
    await nia.goto(`${ruvo.web}/#/admin/users`);
    const refusal = nia.getByRole("alert");
    await nia.getByRole("heading", { name: "Not allowed" }).waitFor();
    expect(await refusal.textContent()).toContain("none of your roles allows “Users: List and search”");
    expect(await refusal.textContent()).not.toContain("[[");
    await inEachLook(nia, `${ruvo.web}/#/admin/users`, looks(both), async ({ theme, size }) => {
      await nia.getByRole("heading", { name: "Not allowed" }).waitFor();
      await screenshot(nia, `team-refusal-${size}-${theme}`);
      expect(await seriousViolations(nia), `refusal ${size} ${theme}`).toEqual([]);
    });
    await nia.context().close();
  });
});

describe("a narrow account given a share", () => {
  it("finds a document of the datasource shared with it, opens it and reads its content, offered no filter it may not use", async () => {
    await created("/document/", {
      title: "Leave policy", url: "https://intranet.example/leave",
      content: "Each person takes twenty-five days of leave a year.", source: { id: ids.datasource },
    });
    const role = await ruvo.call("POST", "/security/role/", { name: "share-readers", grants: { permissions: ["ruvo#search/search", "ruvo#document/read"] } });
    expect(role.status, JSON.stringify(role.body)).toBeLessThan(300);
    const user = await ruvo.call<{ id: string; password: string }>("POST", "/security/user/", { name: "Omar", email: "omar@example.com", roles: ["share-readers"] });
    expect(user.status, JSON.stringify(user.body)).toBeLessThan(300);

    // Shared from the datasource's own page, as an administrator would.
    await page.goto(`${ruvo.web}/#/admin/datasources/${ids.datasource}`);
    await page.getByRole("button", { name: "Share", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Share Handbook" });
    await dialog.getByLabel("Find a user").fill("Omar");
    await dialog.getByRole("group", { name: "People found" }).getByRole("radio", { name: /Omar/ }).check();
    await dialog.getByRole("button", { name: "Share with Omar" }).click();
    await dialog.getByLabel("Access of Omar").waitFor();
    await reviewSignedIn(browser, ruvo, "team-share-dialog", `/admin/datasources/${ids.datasource}`, async (p) => {
      await p.getByRole("button", { name: "Share", exact: true }).click();
      await p.getByRole("dialog", { name: "Share Handbook" }).getByLabel("Access of Omar").waitFor();
    }, both);

    const omar = await openPage(browser);
    await omar.goto(`${ruvo.web}/#/search`);
    await omar.getByLabel("Email").fill("omar@example.com");
    await omar.getByLabel("Password").fill(user.body.password);
    await omar.getByRole("button", { name: "Sign in" }).click();
    await omar.getByRole("button", { name: "Sign out" }).waitFor();
    const found = omar.getByRole("link", { name: "Leave policy", exact: true });
    await expect.poll(async () => {
      await omar.goto("about:blank");
      await omar.goto(`${ruvo.web}/#/search?query=leave`);
      await found.waitFor({ timeout: 3_000 }).catch(() => undefined);
      return found.count();
    }, { timeout: 20_000 }).toBe(1);
    // Omar may neither chat nor manage: the menu offers only search.
    expect(await omar.getByRole("navigation", { name: "Main" }).getByRole("link").allTextContents()).toEqual(["Search"]);
    // Nor may Omar list datasources: no datasource filter, and no refusal in the page.
    expect(await omar.locator(".filters legend", { hasText: "Datasources" }).count()).toBe(0);
    expect(await omar.getByRole("alert").count()).toBe(0);
    await inEachLook(omar, `${ruvo.web}/#/search?query=leave`, looks(both), async ({ theme, size }) => {
      await found.waitFor();
      await screenshot(omar, `team-shared-search-${size}-${theme}`);
      expect(await seriousViolations(omar), `shared search ${size} ${theme}`).toEqual([]);
    });
    await found.click();
    await omar.getByRole("heading", { level: 1, name: "Leave policy" }).waitFor();
    await omar.getByText("Each person takes twenty-five days of leave a year.").waitFor();
    expect(await omar.getByRole("link", { name: "Open original" }).count()).toBe(1);
    // The page stands in the last look of the search review: phone, dark.
    await screenshot(omar, "team-shared-document-phone-dark");
    expect(await seriousViolations(omar)).toEqual([]);
    await omar.context().close();
  });
});
