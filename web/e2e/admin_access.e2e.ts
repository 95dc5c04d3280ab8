// The management pages of people and access: a role with picked keys, a
// user holding it who is refused the management pages, and API tokens shown
// once.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openPage, reviewSignedIn, screenshot, seriousViolations } from "./support/browser";
import { closeAdmin, openAdmin, reviewList, type AdminSession, deleteFromList, goneFromSecurity, read, save, savedId } from "./support/admin";
import type { RuvoInstance } from "./support/ruvo";

const tokens = { web: { security: { authentication: { access_token: { enabled: true } } } } };

let ruvo: RuvoInstance;
let browser: Browser;
let page: Page;
let session: AdminSession;

beforeAll(async () => {
  session = await openAdmin([tokens]);
  ({ ruvo, browser, page } = session);
});
afterAll(() => closeAdmin(session));

describe("people and access", () => {
  it("a role with picked keys, a user holding it who sees no management menu and is refused a management page", async () => {
    await page.goto(`${ruvo.web}/#/admin/roles/new`);
    await page.getByLabel("Name", { exact: true }).fill("searcher");
    await page.locator("summary", { hasText: /^Search \(/ }).click();
    await page.getByRole("group", { name: "Search", exact: true }).getByLabel("All of Search").check();
    await page.getByRole("button", { name: "Create" }).click();
    const roleId = await savedId(page, "roles");
    let role = await read<{ grants: { permissions: string[] } }>(ruvo, `/security/role/${roleId}`);
    expect(role.grants.permissions).toContain("ruvo#search/search");
    await page.getByLabel("Description").fill("may only search");
    await save(page);
    role = await read(ruvo, `/security/role/${roleId}`);
    expect(role).toMatchObject({ description: "may only search" });
    await reviewSignedIn(browser, ruvo, "admin-role-form", `/admin/roles/${roleId}`, (p) => p.locator("summary", { hasText: /^Search \(/ }).waitFor());

    await page.goto(`${ruvo.web}/#/admin/users/new`);
    await page.getByLabel("Name", { exact: true }).fill("Sam");
    await page.getByLabel("Email").fill("sam@example.com");
    const roles = page.getByRole("group", { name: "Roles" });
    await roles.getByLabel("admin", { exact: true }).waitFor();
    await roles.getByLabel("searcher", { exact: true }).check();
    await page.getByRole("button", { name: "Create" }).click();
    const userId = await savedId(page, "users");
    const password = await page.getByLabel("Generated password").inputValue();
    expect(password.length).toBe(8);
    expect(await read<{ roles: string[] }>(ruvo, `/security/user/${userId}`)).toMatchObject({ email: "sam@example.com", roles: ["searcher"] });
    await page.getByLabel("Name", { exact: true }).fill("Sam Smith");
    await save(page);
    expect(await read<{ name: string }>(ruvo, `/security/user/${userId}`)).toMatchObject({ name: "Sam Smith" });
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

    await deleteFromList(page, ruvo, "users", "Sam Smith");
    await goneFromSecurity(ruvo, `/security/user/${userId}`);
    await deleteFromList(page, ruvo, "roles", "searcher");
    await goneFromSecurity(ruvo, `/security/role/${roleId}`);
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
    await reviewSignedIn(browser, ruvo, "admin-tokens", "/admin/tokens", (p) => p.getByRole("rowheader", { name: "ci" }).waitFor());
    await page.getByRole("button", { name: "Revoke ci" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Revoke" }).click();
    await expect.poll(async () => (await fetch(`${ruvo.web}/account/profile`, { headers: { "X-API-TOKEN": token } })).status).toBe(401);
  });

  it("list users and roles that pass axe in both themes, the users on a phone too", async () => {
    await reviewList(session, "users", "Users", ["desktop", "phone"]);
    await reviewList(session, "roles", "Roles");
  });
});
