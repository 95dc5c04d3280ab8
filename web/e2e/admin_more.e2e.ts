// More of the management pages: the integration's live widget preview, the
// share dialog's principal picker and the OAuth connect flow.
import { spawn, type ChildProcess } from "node:child_process";
import { tmpdir } from "node:os";
import { createInterface } from "node:readline";
import { resolve } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { reviewSignedIn, screenshot, seriousViolations, signedInPage } from "./support/browser";
import { closeAdmin, openAdmin, type AdminSession } from "./support/admin";
import { callOk, enginePut } from "./support/chatSetup";
import { python, type RuvoInstance } from "./support/ruvo";

let ruvo: RuvoInstance;
let browser: Browser;
let page: Page;
let session: AdminSession;

beforeAll(async () => {
  session = await openAdmin();
  ({ ruvo, browser, page } = session);
});
afterAll(() => closeAdmin(session));

describe("the integration's preview", () => {
  it("mounts the server's widget for the saved integration, and the other widget once the type is saved", async () => {
    const guest = await callOk<{ id: string }>(ruvo, "POST", "/security/user/", {
      name: "Preview guest", email: "preview-guest@example.com", roles: ["widget"],
    });
    const owner = { owner_id: guest.id };
    await enginePut(ruvo, "datasource", "p-ds", {
      id: "p-ds", name: "Handbook", type: "connector", enabled: true, connector: { id: "local_fs", config: {} }, _system: owner,
    });
    await enginePut(ruvo, "document", "p-holiday", {
      id: "p-holiday", title: "Holiday policy", summary: "How to ask for leave.", type: "web_page",
      url: "https://handbook.test/holiday", source: { id: "p-ds", type: "connector", name: "Handbook" }, _system: owner,
    });
    const id = (await callOk<{ _id: string }>(ruvo, "POST", "/integration/", {
      name: "Handbook box", type: "searchbox", enabled: true,
      guest: { enabled: true, run_as: guest.id },
      cors: { enabled: true, allowed_origins: [] },
      enabled_module: { search: { enabled: true, datasource: ["p-ds"], placeholder: "Search the handbook" } },
    }))._id;

    await page.goto(`${ruvo.web}/#/admin/integrations/${id}`);
    const preview = page.getByTestId("widget-preview");
    const box = preview.getByRole("combobox", { name: "Search" });
    await box.waitFor();
    expect(await box.getAttribute("placeholder")).toBe("Search the handbook");
    await box.pressSequentially("holi");
    await preview.getByRole("option").filter({ hasText: "Holiday policy" }).first().waitFor();
    // The widget sits in its own shadow root inside the panel.
    expect(await preview.locator("[data-ruvo-widget=searchbox]").count()).toBe(1);
    await screenshot(page, "admin2-integration-preview-results-desktop-light");

    // An unsaved change leaves the preview alone; the save remounts it as the full view.
    await page.getByLabel("Type").selectOption("page");
    expect(await preview.getAttribute("data-kind")).toBe("searchbox");
    // Saved from the keyboard: the page view that comes up takes no focus from the reader.
    const saveButton = page.getByRole("button", { name: "Save", exact: true });
    await saveButton.focus();
    await page.keyboard.press("Enter");
    await page.getByRole("status").filter({ hasText: "Saved." }).waitFor();
    await expect.poll(() => preview.getAttribute("data-kind")).toBe("fullscreen");
    await preview.locator("[data-ruvo-widget=fullscreen]").waitFor();
    expect(await preview.locator("[data-ruvo-widget]").count()).toBe(1);
    await preview.getByRole("searchbox").waitFor();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await saveButton.evaluate((button) => button === document.activeElement)).toBe(true);
    // The next key goes on from the button, not from inside the preview.
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Cancel");
    // Nor does the page view take focus when the page opens with nothing focused.
    await page.reload();
    await preview.getByRole("searchbox").waitFor();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);
    await screenshot(page, "admin2-integration-preview-page-desktop-light");
    const stored = await callOk<{ _source: { type: string } }>(ruvo, "GET", `/integration/${id}`);
    expect(stored._source.type).toBe("page");

    await callOk(ruvo, "PUT", `/integration/${id}`, { ...stored._source, type: "searchbox" });
    await reviewSignedIn(browser, ruvo, "admin2-integration-preview", `/admin/integrations/${id}`, async (p) => {
      await p.getByTestId("widget-preview").getByRole("combobox", { name: "Search" }).waitFor();
      await p.getByTestId("widget-preview").scrollIntoViewIfNeeded();
    });
  });

  it("tells that a widget without guest access shows nothing to visitors", async () => {
    const id = (await callOk<{ _id: string }>(ruvo, "POST", "/integration/", {
      name: "Members only", type: "searchbox", enabled: true, guest: { enabled: false },
      enabled_module: { search: { enabled: true, datasource: ["*"] } },
    }))._id;
    await page.goto(`${ruvo.web}/#/admin/integrations/${id}`);
    await page.getByText("Guest access is off").waitFor();
  });
});

describe("the share dialog", () => {
  it("finds a user by name, shares at the chosen level, changes and removes the share", async () => {
    const sam = await callOk<{ id: string }>(ruvo, "POST", "/security/user/", {
      name: "Sam Sharer", email: "sam.sharer@example.com", roles: ["searcher"],
    });
    const ds = (await callOk<{ _id: string }>(ruvo, "POST", "/datasource/", {
      name: "Shared folder", type: "connector", enabled: false, sync: { enabled: false },
      // A folder that exists: a missing one is refused when saved.
      connector: { id: "local_fs", config: { paths: [tmpdir()] } },
    }))._id;
    const sharesOf = async () =>
      (await callOk<{ principal_id: string; principal_type: string; permission: number; resource_id: string; id: string }[]>(
        ruvo, "POST", "/resources/shares/_batch_get", [{ resource_type: "datasource", resource_id: ds }],
      )).filter((s) => s.resource_id === ds);

    await page.goto(`${ruvo.web}/#/admin/datasources/${ds}`);
    await page.getByRole("button", { name: "Share", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Share Shared folder" });
    await dialog.getByText("Not shared with anyone yet.").waitFor();
    const searched = page.waitForResponse((r) => r.url().includes("/security/principal/_search") && r.url().includes("query=Sam"));
    await dialog.getByLabel("Find a user").fill("Sam");
    await searched;
    const match = dialog.getByRole("radio", { name: /Sam Sharer/ });
    await match.check();
    await dialog.locator(".share-add select").selectOption({ label: "Edit" });
    await dialog.getByRole("button", { name: "Share with Sam Sharer" }).click();
    await dialog.getByRole("combobox", { name: "Access of Sam Sharer" }).waitFor();
    await expect.poll(sharesOf).toEqual([expect.objectContaining({ principal_type: "user", principal_id: sam.id, permission: 4 })]);
    // The user who has a share is not offered again.
    expect(await match.isDisabled()).toBe(true);
    await screenshot(page, "admin2-share-dialog-desktop-light");
    expect(await seriousViolations(page)).toEqual([]);

    await dialog.getByRole("combobox", { name: "Access of Sam Sharer" }).selectOption({ label: "View" });
    await expect.poll(async () => (await sharesOf()).map((s) => s.permission)).toEqual([1]);
    await dialog.getByLabel("Find a user").fill("nobody-by-this-name");
    await dialog.getByText("No one matches").waitFor();
    await dialog.getByRole("button", { name: "Remove Sam Sharer" }).click();
    await dialog.getByText("Not shared with anyone yet.").waitFor();
    expect(await sharesOf()).toEqual([]);

    const dark = await signedInPage(browser, ruvo, `/admin/datasources/${ds}`, { theme: "dark" });
    await dark.getByRole("button", { name: "Share", exact: true }).click();
    await dark.getByRole("dialog").getByLabel("Find a user").fill("Sam");
    await dark.getByRole("radio", { name: /Sam Sharer/ }).check();
    await screenshot(dark, "admin2-share-dialog-desktop-dark");
    expect(await seriousViolations(dark)).toEqual([]);
    await dark.context().close();
  });
});

describe("an assistant's share button", () => {
  it("opens the same dialog and shares the assistant", async () => {
    const ann = await callOk<{ id: string }>(ruvo, "POST", "/security/user/", {
      name: "Ann Assist", email: "ann.assist@example.com", roles: ["searcher"],
    });
    const assistant = (await callOk<{ _id: string }>(ruvo, "POST", "/assistant/", { name: "Shared helper", type: "simple", enabled: true }))._id;
    await page.goto(`${ruvo.web}/#/admin/assistants/${assistant}`);
    await page.getByRole("button", { name: "Share", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Share Shared helper" });
    await dialog.getByLabel("Find a user").fill("Ann");
    await dialog.getByRole("radio", { name: /Ann Assist/ }).check();
    await dialog.getByRole("button", { name: "Share with Ann Assist" }).click();
    await dialog.getByRole("combobox", { name: "Access of Ann Assist" }).waitFor();
    const shares = await callOk<{ principal_id: string; resource_type: string; resource_id: string; permission: number }[]>(
      ruvo, "POST", "/resources/shares/_batch_get", [{ resource_type: "assistant", resource_id: assistant }]);
    expect(shares.filter((s) => s.resource_id === assistant)).toEqual([
      expect.objectContaining({ resource_type: "assistant", principal_id: ann.id, permission: 1 }),
    ]);
    await dialog.getByRole("button", { name: "Close" }).click();
  });
});

/** The stand-in OAuth provider of tests/peers/oauth on a free port. */
async function startOAuthPeer(): Promise<{ url: string; process: ChildProcess }> {
  const root = process.env.RUVO_ROOT ?? resolve(__dirname, "..", "..");
  const child = spawn(python(), [resolve(root, "tests", "peers", "oauth", "oauth.py"), "--port", "0"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const line = await new Promise<string>((done, fail) => {
    createInterface({ input: child.stdout! }).once("line", done);
    child.once("exit", (code) => fail(new Error(`the OAuth stand-in ended with ${code}`)));
  });
  const port = /^listening on (\d+)/.exec(line)?.[1];
  if (!port) throw new Error(`the OAuth stand-in said: ${line}`);
  return { url: `http://127.0.0.1:${port}`, process: child };
}

describe("the OAuth connect button", () => {
  let oauth: { url: string; process: ChildProcess };
  beforeAll(async () => {
    oauth = await startOAuthPeer();
  });
  afterAll(() => {
    oauth?.process.kill();
  });

  it("signs in with the provider and comes back to the datasource it made", async () => {
    const now = new Date().toISOString();
    await enginePut(ruvo, "connector", "gdrive", {
      id: "gdrive", name: "Google Drive", created: now, updated: now,
      processor: { enabled: true, name: "google_drive" },
      config: {
        client_id: "client-id", client_secret: "client-secret", redirect_url: `${ruvo.web}/connector/gdrive/oauth_redirect`,
        auth_url: `${oauth.url}/o/oauth2/auth`, token_url: `${oauth.url}/token`,
        user_info_url: `${oauth.url}/oauth2/v3/userinfo`, api_url: `${oauth.url}/drive/v3`,
      },
    });
    await page.goto(`${ruvo.web}/#/admin/datasources/new`);
    await page.getByLabel("Connector type").selectOption("gdrive");
    await page.getByRole("button", { name: "Connect Google Drive" }).click();
    await page.waitForURL((url) => /#\/admin\/datasources\/[^/]+$/.test(url.hash) && !url.hash.endsWith("/new"));
    const id = decodeURIComponent(new URL(page.url()).hash.split("/").pop()!);
    await page.getByRole("heading", { name: "Edit Ann's Google Drive" }).waitFor();
    await screenshot(page, "admin2-oauth-connected-desktop-light");
    const stored = await callOk<{ _source: { connector: { id: string; config: { refresh_token?: string; profile?: { email?: string } } } } }>(
      ruvo, "GET", `/datasource/${id}`);
    expect(stored._source.connector.id).toBe("gdrive");
    expect(stored._source.connector.config.profile?.email).toBe("ann@example.com");
    // The token the provider gave is kept by the server, not shown.
    expect(stored._source.connector.config.refresh_token).toBe("***");
    const seen = (await (await fetch(`${oauth.url}/_standin/requests`)).json()) as { requests: { path: string }[] };
    expect(seen.requests.map((r) => r.path)).toEqual(expect.arrayContaining(["/o/oauth2/auth", "/token", "/oauth2/v3/userinfo"]));
  });
});
