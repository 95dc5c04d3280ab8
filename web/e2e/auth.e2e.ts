// First-run setup, sign-in, sign-out and deep links, on a fresh server.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { inEachLook, launchBrowser, looks, openPage, screenshot, seriousViolations, signIn } from "./support/browser";
import { startRuvo, type RuvoInstance } from "./support/ruvo";

let ruvo: RuvoInstance;
let browser: Browser;

beforeAll(async () => {
  ruvo = await startRuvo();
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
  await ruvo?.stop();
});

async function expectAccessible(page: Page) {
  expect(await seriousViolations(page)).toEqual([]);
}

/** Each theme and size of the page at `route`, for review, and axe's verdict in both themes. */
async function reviewPage(route: string, name: string, ready: (page: Page) => Promise<void>) {
  const page = await openPage(browser);
  await inEachLook(page, `${ruvo.web}/#${route}`, looks(["desktop", "phone"]), async ({ theme, size }) => {
    await ready(page);
    await screenshot(page, `${name}-${size}-${theme}`);
    if (size === "desktop") await expectAccessible(page);
  });
  await page.context().close();
}

describe("a fresh server", () => {
  it("shows the setup guide, and finishing it signs the administrator in", async () => {
    await reviewPage("/", "setup", (page) => page.getByRole("heading", { name: "Set up ruvo" }).waitFor());

    const page = await openPage(browser);
    await page.goto(`${ruvo.web}/#/search`);
    await page.getByRole("heading", { name: "Set up ruvo" }).waitFor();
    await page.getByLabel("Name").fill(ruvo.admin.name);
    await page.getByLabel("Email").fill(ruvo.admin.email);
    await page.getByLabel("Password", { exact: true }).fill(ruvo.admin.password);
    await page.getByLabel("Confirm password").fill("something else");
    await page.getByRole("button", { name: "Next" }).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toContain("differ");
    await page.getByLabel("Confirm password").fill(ruvo.admin.password);
    await page.getByRole("button", { name: "Next" }).click();

    await page.getByLabel("OpenAI-compatible").check();
    await page.getByLabel("Base URL").fill(`${ruvo.llm}/v1`);
    await page.getByLabel("API key").fill("test-key");
    await page.getByLabel("Default language model").fill("standin-chat");
    await screenshot(page, "setup-models-desktop-light");
    await page.getByRole("button", { name: "Finish setup" }).click();
    await page.waitForURL((url) => url.hash.startsWith("#/search"));
    await page.getByRole("button", { name: "Sign out" }).waitFor();

    const login = await ruvo.call<{ access_token: string }>("POST", "/account/login", {
      email: ruvo.admin.email,
      password: ruvo.admin.password,
    });
    expect(login.status).toBe(200);
    ruvo.token = login.body.access_token;
    const providers = await ruvo.call<{ hits: { hits: { _source: { base_url?: string; api_key?: string } }[] } }>(
      "POST",
      "/model_provider/_search",
      { query: { match_all: {} }, size: 50 },
    );
    expect(providers.status).toBe(200);
    expect(providers.body.hits.hits.map((h) => h._source.base_url)).toContain(`${ruvo.llm}/v1`);
    await page.context().close();
  });
});

describe("signing in and out", () => {
  it("says plainly that the email or password is wrong, and signs in with the right one", async () => {
    await reviewPage("/login", "login", (page) => page.getByRole("heading", { name: "Sign in" }).waitFor());
    const page = await openPage(browser);
    await page.goto(`${ruvo.web}/#/login`);
    await page.getByLabel("Email").fill(ruvo.admin.email);
    await page.getByLabel("Password").fill("not the password");
    await page.getByRole("button", { name: "Sign in" }).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("The email or the password is wrong.");
    await screenshot(page, "login-error-desktop-light");

    await page.getByLabel("Password").fill(ruvo.admin.password);
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.waitForURL((url) => url.hash.startsWith("#/search"));

    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    // The session is gone on the server too, not only in the page.
    await page.goto(`${ruvo.web}/#/account`);
    await page.waitForURL((url) => url.hash.startsWith("#/login"));
    await page.context().close();
  });

  it("returns to a deep link visited while signed out", async () => {
    const page = await openPage(browser);
    await page.goto(`${ruvo.web}/#/account?tab=password`);
    await page.waitForURL((url) => url.hash.startsWith("#/login?next="));
    await signIn(page, ruvo, "/login?next=" + encodeURIComponent("/account?tab=password"));
    expect(new URL(page.url()).hash).toBe("#/account?tab=password");
    await page.getByRole("heading", { name: "Account" }).waitFor();
    await page.context().close();
  });
});
