// Debian's Chromium, headless, through playwright-core; screenshots and
// accessibility checks the browser tests share.
import AxeBuilder from "@axe-core/playwright";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { expect } from "vitest";
import { chromium, type Browser, type BrowserContextOptions, type Page } from "playwright-core";
import type { RuvoInstance } from "./ruvo";

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      // Chromium's sandbox cannot run as root; an ordinary user keeps it.
      ...(process.getuid?.() === 0 || process.env.PRESSLEAF_NO_SANDBOX === "1" ? ["--no-sandbox"] : []),
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export type ThemeName = "light" | "dark";
export const desktop = { width: 1280, height: 800 };
export const phone = { width: 390, height: 844 };

export type SizeName = "desktop" | "phone";
export interface PageOptions {
  theme?: ThemeName;
  viewport?: { width: number; height: number };
}

/** A page in a context of its own (own cookies), in the given theme and size. */
export async function openPage(
  browser: Browser,
  options: PageOptions & { storageState?: BrowserContextOptions["storageState"] } = {},
): Promise<Page> {
  const context = await browser.newContext({
    colorScheme: options.theme ?? "light",
    viewport: options.viewport ?? desktop,
    locale: "en-US",
    storageState: options.storageState,
  });
  return context.newPage();
}

export interface Look {
  theme: ThemeName;
  size: SizeName;
}

/** Each of `sizes` in the light theme, then in the dark one. */
export function looks(sizes: SizeName[] = ["desktop"]): Look[] {
  return (["light", "dark"] as const).flatMap((theme) => sizes.map((size) => ({ theme, size })));
}

export const viewportOf = (size: SizeName) => (size === "desktop" ? desktop : phone);

/**
 * Shows `url` in each look on the one page, loaded afresh in each (as a new
 * visit in that theme and size would show it, whatever `check` did to the
 * page before), and runs `check` on it. A fresh context per look would cost
 * a renderer and a sign-in each. A page that stands at `url` already in the
 * first look is not loaded again for it.
 */
export async function inEachLook(page: Page, url: string, each: Look[], check: (look: Look) => Promise<void>): Promise<void> {
  for (const [i, look] of each.entries()) {
    const fresh = i === 0 && page.url() === url;
    await page.emulateMedia({ colorScheme: look.theme });
    await page.setViewportSize(viewportOf(look.size));
    if (!fresh) {
      // Through a blank page: a console route that differs from the page's
      // own in its hash only would not load the page again.
      if (i > 0) await page.goto("about:blank");
      await page.goto(url);
    }
    await check(look);
  }
}

const shotDir = resolve(process.env.RUVO_SCREENSHOTS ?? join(process.cwd(), "screenshots"));

/** Writes a full-page screenshot for review as `<name>.png`. */
export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(shotDir, { recursive: true });
  const path = join(shotDir, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

/**
 * The axe-core violations of impact critical or serious on the page, as readable lines.
 * By default axe loads its half-megabyte script twice, into the page and into a
 * blank page of its own where it merges the frames' results, which is most of a
 * check's time; a page without frames gets the same verdict from one run in the
 * page itself.
 */
export async function seriousViolations(page: Page): Promise<string[]> {
  const axe = new AxeBuilder({ page });
  if (page.frames().length === 1) axe.setLegacyMode();
  const result = await axe.analyze();
  return result.violations
    .filter((v) => v.impact === "critical" || v.impact === "serious")
    .map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

/**
 * A page of its own context with the administrator signed in, at `route`.
 * The instance's first such page signs in through the sign-in page; later
 * ones carry that session's cookie instead of typing it in again.
 */
export async function signedInPage(browser: Browser, ruvo: RuvoInstance, route: string, options: PageOptions = {}): Promise<Page> {
  const state = sessions.get(ruvo);
  if (!state) {
    const page = await openPage(browser, options);
    await signIn(page, ruvo, route);
    sessions.set(ruvo, await page.context().storageState());
    return page;
  }
  const page = await openPage(browser, { ...options, storageState: state });
  await page.goto(`${ruvo.web}/#${route}`);
  return page;
}
const sessions = new WeakMap<RuvoInstance, BrowserContextOptions["storageState"]>();

/**
 * The page at `route` signed in, in both themes and each of `sizes`: after
 * `ready`, a screenshot `<name>-<size>-<theme>` for review and axe's verdict.
 */
export async function reviewSignedIn(
  browser: Browser, ruvo: RuvoInstance, name: string, route: string,
  ready: (page: Page) => Promise<void>, sizes: SizeName[] = ["desktop"],
): Promise<void> {
  const each = looks(sizes);
  let page = reviewPages.get(ruvo);
  if (!page || page.isClosed()) {
    page = await signedInPage(browser, ruvo, route, { theme: each[0]!.theme, viewport: viewportOf(each[0]!.size) });
    reviewPages.set(ruvo, page);
  }
  const shown = page;
  await inEachLook(shown, `${ruvo.web}/#${route}`, each, async ({ theme, size }) => {
    await ready(shown);
    await screenshot(shown, `${name}-${size}-${theme}`);
    expect(await seriousViolations(shown), `${name} ${size} ${theme}`).toEqual([]);
  });
  // Idle until the next review, which loads its route afresh.
  await shown.goto("about:blank");
}
// The page the reviews of an instance share: a renderer that has shown the
// console and run axe before does both again in half the time a new
// context's takes, and every look is a fresh load all the same.
const reviewPages = new WeakMap<RuvoInstance, Page>();

/** Signs the instance's administrator in through the sign-in page. */
export async function signIn(page: Page, ruvo: RuvoInstance, route = "/"): Promise<void> {
  await page.goto(`${ruvo.web}/#${route}`);
  await page.getByLabel("Email").fill(ruvo.admin.email);
  await page.getByLabel("Password").fill(ruvo.admin.password);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.waitForURL((url) => !url.hash.startsWith("#/login"));
}
