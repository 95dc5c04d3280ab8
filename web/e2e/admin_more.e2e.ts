// More of the management pages: the integration's live widget preview, the
// share dialog's principal picker, the extension store and the OAuth connect
// flow.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { desktop, launchBrowser, openPage, screenshot, seriousViolations, signIn } from "./support/browser";
import { callOk, enginePut } from "./support/chatSetup";
import { startRuvo, type RuvoInstance } from "./support/ruvo";

let ruvo: RuvoInstance;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  ruvo = await startRuvo({ setup: true });
  browser = await launchBrowser();
  page = await openPage(browser);
  await signIn(page, ruvo, "/admin");
  await page.getByRole("heading", { name: "Manage ruvo" }).waitFor();
});
afterAll(async () => {
  await browser?.close();
  await ruvo?.stop();
});

/** axe's verdict and a desktop screenshot of the page, light and dark. */
async function review(name: string, path: string, ready: (p: Page) => Promise<void>) {
  for (const theme of ["light", "dark"] as const) {
    const p = await openPage(browser, { theme, viewport: desktop });
    await signIn(p, ruvo, path);
    await ready(p);
    await screenshot(p, `admin2-${name}-desktop-${theme}`);
    expect(await seriousViolations(p), `${name} ${theme}`).toEqual([]);
    await p.context().close();
  }
}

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
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByRole("status").filter({ hasText: "Saved." }).waitFor();
    await expect.poll(() => preview.getAttribute("data-kind")).toBe("fullscreen");
    await preview.locator("[data-ruvo-widget=fullscreen]").waitFor();
    expect(await preview.locator("[data-ruvo-widget]").count()).toBe(1);
    await screenshot(page, "admin2-integration-preview-page-desktop-light");
    const stored = await callOk<{ _source: { type: string } }>(ruvo, "GET", `/integration/${id}`);
    expect(stored._source.type).toBe("page");

    await callOk(ruvo, "PUT", `/integration/${id}`, { ...stored._source, type: "searchbox" });
    await review("integration-preview", `/admin/integrations/${id}`, async (p) => {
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
