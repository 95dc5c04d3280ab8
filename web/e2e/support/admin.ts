// What the management-page browser tests share: one ruvo and browser per
// file with the administrator signed in on the overview, and the steps of
// the record forms (save, the id a create lands on, delete from the list)
// with reads of the stored record over the API.
import type { Browser, Page } from "playwright-core";
import { expect } from "vitest";
import { launchBrowser, reviewSignedIn, signedInPage, type SizeName } from "./browser";
import { startRuvo, type RuvoInstance } from "./ruvo";

export interface AdminSession {
  ruvo: RuvoInstance;
  browser: Browser;
  page: Page;
}

/** A ruvo set up with `config` merged over the test settings, and a page signed in on the overview. */
export async function openAdmin(config: object[] = []): Promise<AdminSession> {
  const ruvo = await startRuvo({ setup: true, config });
  const browser = await launchBrowser();
  const page = await signedInPage(browser, ruvo, "/admin");
  await page.getByRole("heading", { name: "Manage ruvo" }).waitFor();
  return { ruvo, browser, page };
}

export async function closeAdmin(session: AdminSession | undefined): Promise<void> {
  await session?.browser.close();
  await session?.ruvo.stop();
}

type Found<T> = { found: boolean; _source: T };

/** The stored record at `path`, which must be there. */
export async function read<T>(ruvo: RuvoInstance, path: string): Promise<T> {
  const reply = await ruvo.call<Found<T>>("GET", path);
  expect(reply.status, `${path}: ${JSON.stringify(reply.body)}`).toBe(200);
  return reply.body._source;
}

export async function gone(ruvo: RuvoInstance, path: string): Promise<void> {
  await expect.poll(async () => (await ruvo.call("GET", path)).status).toBe(404);
}

/** Users and roles: a read of a missing one fails with the store's "record not found" (500). */
export async function goneFromSecurity(ruvo: RuvoInstance, path: string): Promise<void> {
  await expect.poll(async () => {
    const reply = await ruvo.call<unknown>("GET", path);
    return reply.status === 404 || (reply.status === 500 && JSON.stringify(reply.body).includes("not found"));
  }).toBe(true);
}

/** The id of the record the form page shows after a create. */
export async function savedId(page: Page, base: string): Promise<string> {
  await page.waitForURL((url) => new RegExp(`#/admin/${base}/(?!new)[^/?]+$`).test(url.hash));
  return decodeURIComponent(new URL(page.url()).hash.split("/").pop()!);
}

export async function save(page: Page): Promise<void> {
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByRole("status").filter({ hasText: "Saved." }).waitFor();
}

export async function deleteFromList(page: Page, ruvo: RuvoInstance, base: string, name: string): Promise<void> {
  await page.goto(`${ruvo.web}/#/admin/${base}?q=${encodeURIComponent(name)}`);
  await page.getByRole("button", { name: `Delete ${name}` }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "Delete" }).click();
  await dialog.waitFor({ state: "hidden" });
}

/** A list page `/admin/<key>` titled `title` reviewed in both themes and `sizes`, once its table (or its empty note) is in. */
export async function reviewList(session: AdminSession, key: string, title: string, sizes: SizeName[] = ["desktop"]): Promise<void> {
  await reviewSignedIn(session.browser, session.ruvo, `admin-${key}-list`, `/admin/${key}`, async (p) => {
    await p.getByRole("heading", { name: title, level: 1 }).waitFor();
    await p.getByRole("table").or(p.locator(".empty")).first().waitFor();
  }, sizes);
}
