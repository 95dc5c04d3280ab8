// The search page and the document view in a browser, over seeded documents.
import { rmSync } from "node:fs";
import type { Browser, Page, Request } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { inEachLook, launchBrowser, looks, screenshot, seriousViolations, signedInPage, type ThemeName } from "./support/browser";
import { startRuvo, type RuvoInstance } from "./support/ruvo";
import { seedLocalFolder, type SeededFolder } from "./support/seed";

const hostileTitle = `<img src=x onerror="window.__xss=1">`;

const config = {
  field_metadata: {
    tags: { field_label: "Tags", field_name: "tags", support_multi_select: true },
  },
  recommend: {
    default: JSON.stringify({ recommendations: [{ title: "Getting started", url: "/start", description: "How to search" }], total: 1 }),
  },
};

let ruvo: RuvoInstance;
let browser: Browser;
let seed: SeededFolder;

beforeAll(async () => {
  ruvo = await startRuvo({ setup: true, config: [config] });
  seed = await seedLocalFolder(ruvo, [
    {
      name: "finance/quarterly.txt",
      title: "Quarterly budget report",
      content: "The quarterly budget report covers spending, revenue and the forecast for the finance team.",
      category: "finance",
      tags: ["budget", "finance"],
      embed: true,
    },
    {
      name: "hr/holidays.md",
      title: "Holiday schedule",
      content: "# Holidays\n\nThe office closes on public holidays. Budget for travel separately.",
      category: "hr",
      tags: ["hr"],
    },
    { name: "xss.txt", title: hostileTitle, content: "xssprobe text that must stay text", category: "security" },
    ...Array.from({ length: 11 }, (_, i) => ({
      name: `memos/memo-${i + 1}.txt`,
      title: `Budget memo ${i + 1}`,
      content: `Memo number ${i + 1} about the budget of project ${i + 1}.`,
      category: "memos",
    })),
  ]);
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await ruvo?.stop();
  if (seed) rmSync(seed.folder, { recursive: true, force: true });
});

async function signedIn(options: { theme?: ThemeName; viewport?: { width: number; height: number } } = {}, route = "/search"): Promise<Page> {
  return signedInPage(browser, ruvo, route, options);
}

const searchBox = (page: Page) => page.getByRole("combobox", { name: "Search documents" });
const resultTitles = (page: Page) => page.locator(".result-title").allInnerTexts();
const isSearch = (mode: string) => (request: Request) =>
  new URL(request.url()).pathname === "/query/_search" && new URL(request.url()).searchParams.get("search_type") === mode;

async function search(page: Page, text: string): Promise<void> {
  await searchBox(page).fill(text);
  await searchBox(page).press("Enter");
  await page.locator(".result-list, .empty-state").first().waitFor();
}

describe("search page", () => {
  it("finds seeded documents by keyword and pages through them", async () => {
    const page = await signedIn();
    const sent = page.waitForRequest(isSearch("keyword"));
    await search(page, "budget");
    const url = new URL((await sent).url());
    expect(url.searchParams.get("query")).toBe("budget");
    await page.getByText(/\d+ results/).waitFor();
    const first = await resultTitles(page);
    expect(first).toHaveLength(10);
    expect(first).toContain("Quarterly budget report");
    expect(page.url()).toContain("query=budget");

    const next = page.waitForRequest((r) => isSearch("keyword")(r) && new URL(r.url()).searchParams.get("from") === "10");
    await page.getByRole("button", { name: "Next page" }).click();
    await next;
    await page.getByText("Page 2 of 2").waitFor();
    await page.waitForFunction(() => document.querySelectorAll(".result-title").length < 10);
    const second = await resultTitles(page);
    expect(second.length).toBeGreaterThan(0);
    expect(second.some((t) => first.includes(t))).toBe(false);
    expect(page.url()).toContain("page=2");
    await page.context().close();
  });

  it("suggests titles while typing, as a listbox the arrows move through, and opens the one picked", async () => {
    const page = await signedIn();
    const box = searchBox(page);
    // On a slow machine a pause in the typing may ask for a shorter word's
    // suggestions first; the arrows are tried once the whole word's are in.
    const whole = page.waitForResponse((r) => {
      const url = new URL(r.url());
      return url.pathname === "/query/_suggest" && url.searchParams.get("query") === "quarter";
    });
    await box.pressSequentially("quarter", { delay: 40 });
    await whole;
    const option = page.getByRole("option", { name: /Quarterly budget report/ });
    await option.waitFor();
    expect(await box.getAttribute("aria-expanded")).toBe("true");
    await box.press("ArrowDown");
    const active = await box.getAttribute("aria-activedescendant");
    expect(active).toBeTruthy();
    expect(await page.locator(`[id="${active}"]`).getAttribute("aria-selected")).toBe("true");
    // Picking a document's title opens that document.
    await box.press("Enter");
    await page.waitForURL(/#\/document\/[^/?]+$/);
    await page.getByRole("heading", { name: "Quarterly budget report" }).first().waitFor();
    await page.context().close();
  });

  it("switches to semantic and hybrid search, which send their own requests and find other documents", async () => {
    const page = await signedIn();
    await search(page, "budget");
    await page.getByText(/\d+ results/).waitFor();
    const keyword = await resultTitles(page);

    const semanticSent = page.waitForRequest(isSearch("semantic"));
    await page.locator(".mode-switch label", { hasText: "Semantic" }).click();
    await semanticSent;
    await page.waitForURL(/mode=semantic/);
    await page.waitForFunction(() => document.querySelectorAll(".result-title").length === 1);
    expect(await resultTitles(page)).toEqual(["Quarterly budget report"]);

    const hybridSent = page.waitForRequest(isSearch("hybrid"));
    // The modes are one radio group: the arrow keys move between them.
    await page.getByRole("radio", { name: "Semantic" }).press("ArrowRight");
    const hybrid = await hybridSent;
    expect(new URL(hybrid.url()).searchParams.get("query")).toBe("budget");
    await page.waitForURL(/mode=hybrid/);
    // Only documents with a vector take part in the semantic half of the hybrid query.
    await page.waitForFunction(() => document.querySelectorAll(".result-title").length === 1);
    expect(await resultTitles(page)).toEqual(["Quarterly budget report"]);
    expect(keyword.length).toBeGreaterThan(1);
    await page.context().close();
  });

  it("reopens a search from its link, filters included", async () => {
    const page = await signedIn({}, "/search?query=budget&mode=keyword&category=hr");
    await page.locator(".result-list").waitFor();
    expect(await searchBox(page).inputValue()).toBe("budget");
    expect(await page.getByRole("radio", { name: "Keyword" }).isChecked()).toBe(true);
    expect(await page.getByLabel("Category").inputValue()).toBe("hr");
    expect(await resultTitles(page)).toEqual(["Holiday schedule"]);

    const filtered = page.waitForResponse((r) => new URL(r.url()).searchParams.get("filter") === "tags:finance");
    await page.goto(`${ruvo.web}/#/search?query=budget&filter=tags:finance`);
    await filtered;
    await page.waitForFunction(() => document.querySelector(".result-title")?.textContent === "Quarterly budget report");
    expect(await resultTitles(page)).toEqual(["Quarterly budget report"]);
    expect(await page.getByRole("checkbox", { name: "finance" }).isChecked()).toBe(true);
    await page.context().close();
  });

  it("opens a document with its raw content", async () => {
    const page = await signedIn();
    await search(page, "holiday");
    await page.getByRole("link", { name: "Holiday schedule", exact: true }).click();
    await page.waitForURL(/#\/document\//);
    await page.getByRole("heading", { level: 1, name: "Holiday schedule" }).waitFor();
    const raw = page.locator(".raw-text");
    await raw.waitFor();
    expect(await raw.innerText()).toContain("The office closes on public holidays.");
    const open = page.getByRole("link", { name: /Open raw content/ });
    expect(await open.getAttribute("rel")).toBe("noopener noreferrer");
    await page.getByRole("link", { name: "Back to search" }).click();
    await page.waitForURL(/query=holiday/);
    await page.context().close();
  });

  it("shows a hostile title as text and runs none of it", async () => {
    const page = await signedIn();
    // The title matches, so it comes back as a highlight fragment of the engine.
    await search(page, "onerror");
    const title = page.locator(".result-title").first();
    await title.waitFor();
    expect(await title.innerText()).toBe(hostileTitle);
    expect(await page.locator(".result img[src='x']").count()).toBe(0);
    const link = page.locator(".result-meta a").first();
    expect(await link.getAttribute("rel")).toBe("noopener noreferrer");
    expect(await link.getAttribute("target")).toBe("_blank");
    await title.getByRole("link").click();
    // The search page's own heading stays until the document view replaces it.
    await page.waitForURL(/#\/document\//);
    const heading = page.getByRole("heading", { level: 1, name: hostileTitle, exact: true });
    await heading.waitFor();
    expect(await heading.innerText()).toBe(hostileTitle);
    await page.locator(".raw-text").waitFor();
    expect(await page.evaluate(() => (window as { __xss?: unknown }).__xss)).toBeUndefined();
    await page.context().close();
  });

  it.each<ThemeName>(["light", "dark"])("has no serious accessibility violation in the %s theme", async (theme) => {
    const page = await signedIn({ theme });
    await page.locator(".empty-state").waitFor();
    expect(await seriousViolations(page)).toEqual([]);
    await search(page, "budget");
    await page.getByText(/\d+ results/).waitFor();
    await searchBox(page).pressSequentially(" ", { delay: 10 });
    expect(await seriousViolations(page)).toEqual([]);
    await page.context().close();
  });

  it("looks right at desktop and phone sizes in both themes", async () => {
    const page = await signedIn();
    await inEachLook(page, `${ruvo.web}/#/search`, looks(["desktop", "phone"]), async ({ theme, size }) => {
      await page.getByText("Getting started").waitFor();
      await screenshot(page, `search-empty-${size}-${theme}`);
      await search(page, "budget");
      await page.getByText(/\d+ results/).waitFor();
      await screenshot(page, `search-results-${size}-${theme}`);
      await search(page, "zzzqqq");
      await page.getByText(/Nothing matches/).waitFor();
      await screenshot(page, `search-none-${size}-${theme}`);
      await page.goBack();
      await page.getByText(/\d+ results/).waitFor();
      await page.locator(".result-title a").first().click();
      await page.locator(".raw-text").waitFor();
      await screenshot(page, `document-${size}-${theme}`);
    });
    await page.context().close();
  });
});
