// Debian's Chromium, headless, through playwright-core; screenshots and
// accessibility checks the browser tests share.
import AxeBuilder from "@axe-core/playwright";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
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

/** A page in a context of its own (own cookies), in the given theme and size. */
export async function openPage(
  browser: Browser,
  options: { theme?: ThemeName; viewport?: { width: number; height: number } } = {},
): Promise<Page> {
  const context = await browser.newContext({
    colorScheme: options.theme ?? "light",
    viewport: options.viewport ?? desktop,
    locale: "en-US",
  });
  return context.newPage();
}

const shotDir = resolve(process.env.RUVO_SCREENSHOTS ?? join(process.cwd(), "screenshots"));

/** Writes a full-page screenshot for review as `<name>.png`. */
export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(shotDir, { recursive: true });
  const path = join(shotDir, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

/** The axe-core violations of impact critical or serious on the page, as readable lines. */
export async function seriousViolations(page: Page): Promise<string[]> {
  const result = await new AxeBuilder({ page }).analyze();
  return result.violations
    .filter((v) => v.impact === "critical" || v.impact === "serious")
    .map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

/** Signs the instance's administrator in through the sign-in page. */
export async function signIn(page: Page, ruvo: RuvoInstance, route = "/"): Promise<void> {
  await page.goto(`${ruvo.web}/#${route}`);
  await page.getByLabel("Email").fill(ruvo.admin.email);
  await page.getByLabel("Password").fill(ruvo.admin.password);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.waitForURL((url) => !url.hash.startsWith("#/login"));
}
