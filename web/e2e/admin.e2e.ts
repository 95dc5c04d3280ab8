// The management pages of the records an administrator keeps: model
// providers, assistants, MCP servers and integrations, each created, edited
// and deleted through the forms and read back over the API.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { reviewSignedIn, screenshot } from "./support/browser";
import { closeAdmin, openAdmin, type AdminSession, deleteFromList, gone, read, save, savedId } from "./support/admin";
import type { RuvoInstance } from "./support/ruvo";

let ruvo: RuvoInstance;
let browser: Browser;
let page: Page;
let session: AdminSession;

beforeAll(async () => {
  session = await openAdmin();
  ({ ruvo, browser, page } = session);
});
afterAll(() => closeAdmin(session));

describe("model providers", () => {
  it("are created, edited with a masked key kept, refused with the server's message beside the models, and deleted", async () => {
    await page.goto(`${ruvo.web}/#/admin/model-providers/new`);
    await page.getByLabel("Name", { exact: true }).fill("Stand-in");
    await page.getByLabel("Base URL").fill(`${ruvo.llm}/v1`);
    await page.getByLabel("API key").fill("sk-first");
    await page.getByRole("button", { name: "Add model" }).click();
    await page.getByLabel("Model name").fill("standin-chat");
    await page.getByRole("button", { name: "Create" }).click();
    const id = await savedId(page, "model-providers");
    let stored = await read<{ name: string; api_key: string; models: { name: string }[] }>(ruvo, `/model_provider/${id}`);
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
    await save(page);
    stored = await read(ruvo, `/model_provider/${id}`);
    expect(stored.name).toBe("Stand-in renamed");
    expect(stored.api_key).toBe("***");
    await reviewSignedIn(browser, ruvo, "admin-model-provider-form", `/admin/model-providers/${id}`, (p) => p.getByLabel("API key").waitFor());

    await deleteFromList(page, ruvo, "model-providers", "Stand-in renamed");
    await gone(ruvo, `/model_provider/${id}`);
  });
});

describe("assistants", () => {
  it("are created, edited and deleted", async () => {
    await page.goto(`${ruvo.web}/#/admin/assistants/new`);
    await page.getByLabel("Name", { exact: true }).fill("Helper");
    await page.getByLabel("Description").fill("answers");
    await page.getByLabel("Role prompt").fill("You help.");
    await page.getByRole("button", { name: "Create" }).click();
    const id = await savedId(page, "assistants");
    expect(await read<{ name: string; role_prompt: string }>(ruvo, `/assistant/${id}`)).toMatchObject({ name: "Helper", role_prompt: "You help." });
    await page.getByLabel("Type").selectOption("deep_research");
    await page.getByLabel("Deep research settings (JSON)").fill('{"max_steps": 3}');
    await page.getByLabel("Report format").selectOption({ label: "PDF" });
    await page.getByText("Deep research sends its search questions to this engine").waitFor();
    await save(page);
    expect(await read<{ type: string; config: { max_steps: number } }>(ruvo, `/assistant/${id}`)).toMatchObject({ type: "deep_research", config: { max_steps: 3, report_format: "pdf" } });
    await reviewSignedIn(browser, ruvo, "admin-assistant-form", `/admin/assistants/${id}`, (p) => p.getByLabel("Role prompt").waitFor());
    await page.getByRole("button", { name: "Delete", exact: true }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
    await page.waitForURL((url) => url.hash === "#/admin/assistants");
    await gone(ruvo, `/assistant/${id}`);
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
    const id = await savedId(page, "mcp-servers");
    const stored = await read<{ type: string; config: { command: string; args: string[]; env: Record<string, string> } }>(ruvo, `/mcp_server/${id}`);
    expect(stored.type).toBe("stdio");
    expect(stored.config.args).toEqual(["-y", "@modelcontextprotocol/server-everything"]);
    expect(stored.config.env.API_TOKEN).toBe("***");
    await page.getByLabel("Type").selectOption("streamable_http");
    await page.getByLabel("Server URL").fill("http://127.0.0.1:9/mcp");
    await save(page);
    expect(await read<{ type: string; config: { url: string } }>(ruvo, `/mcp_server/${id}`)).toMatchObject({ type: "streamable_http", config: { url: "http://127.0.0.1:9/mcp" } });
    await reviewSignedIn(browser, ruvo, "admin-mcp-server-form", `/admin/mcp-servers/${id}`, (p) => p.getByLabel("Server URL").waitFor());
    await deleteFromList(page, ruvo, "mcp-servers", "everything");
    await gone(ruvo, `/mcp_server/${id}`);
  });
});

describe("integrations", () => {
  it("are created with their origins, show the embed snippet, are edited and deleted", async () => {
    await page.goto(`${ruvo.web}/#/admin/integrations/new`);
    await page.getByLabel("Name", { exact: true }).fill("Site search");
    await page.getByLabel("Allowed origins").fill("https://site.test");
    await page.getByRole("button", { name: "Create" }).click();
    const id = await savedId(page, "integrations");
    expect(await read<{ cors: { allowed_origins: string[] } }>(ruvo, `/integration/${id}`)).toMatchObject({ cors: { enabled: true, allowed_origins: ["https://site.test"] } });
    expect(await page.getByLabel("Embed snippet").inputValue()).toContain(`/integration/${id}/widget`);
    await page.getByLabel("Chat module").check();
    await page.getByLabel("Type").selectOption("fullscreen");
    await save(page);
    expect(await read<{ type: string; enabled_module: { ai_chat: { enabled: boolean } } }>(ruvo, `/integration/${id}`)).toMatchObject({ type: "fullscreen", enabled_module: { ai_chat: { enabled: true } } });
    await reviewSignedIn(browser, ruvo, "admin-integration-form", `/admin/integrations/${id}`, (p) => p.getByLabel("Embed snippet").waitFor());
    await deleteFromList(page, ruvo, "integrations", "Site search");
    await gone(ruvo, `/integration/${id}`);
  });
});

