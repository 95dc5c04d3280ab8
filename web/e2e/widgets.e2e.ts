// The two embeddable widgets on a host site of another origin, loaded
// through the integration's wrapper route and used as the integration's
// guest: search with suggestions and the keyboard, the full view's chat with
// a streamed reply that survives a reload, style isolation both ways, CORS,
// disabled integrations, markup in titles, and what the requests carry.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page, Request } from "playwright-core";
import { desktop, inEachLook, launchBrowser, looks, openPage, phone, screenshot, seriousViolations } from "./support/browser";
import { addStandInProvider, callOk, enginePut, scriptLLM } from "./support/chatSetup";
import { hostHtml, startHostSite, type HostSite } from "./support/hostPage";
import { startRuvo, type RuvoInstance } from "./support/ruvo";

let ruvo: RuvoInstance;
let browser: Browser;
let host: HostSite;
let foreign: HostSite;
let guestId = "";
const ids = { box: "", full: "", off: "" };

const MARKUP_TITLE = `<img src=x onerror="window.__pwned=1"><b>Bold</b> holiday notes`;
const VIEW_NAME = "<i>Help</i> & chat";
const REPLY = ["The holiday ", "policy gives ", "you 25 days."];

async function seed() {
  // The endpoint the wrapper points the widgets at.
  const settings = await callOk<Record<string, { endpoint?: string } & Record<string, unknown>>>(ruvo, "GET", "/settings");
  await callOk(ruvo, "PUT", "/settings", { ...settings, server: { ...settings.server, endpoint: `${ruvo.web}/` } });

  const guest = await callOk<{ id: string }>(ruvo, "POST", "/security/user/", {
    name: "Widget guest",
    email: "widget-guest@example.com",
    roles: ["widget"],
  });
  guestId = guest.id;
  const owner = { owner_id: guestId };
  await enginePut(ruvo, "datasource", "w-ds", {
    id: "w-ds", name: "Handbook", type: "connector", enabled: true,
    connector: { id: "local_fs", config: {} }, _system: owner,
  });
  const docs = [
    { id: "w-holiday", title: "Holiday policy", summary: "How to ask for holiday leave." },
    { id: "w-calendar", title: "Holiday calendar 2027", summary: "Public holidays by office." },
    { id: "w-expense", title: "Expense policy", summary: "What the company pays back." },
    { id: "w-markup", title: MARKUP_TITLE, summary: "Notes <script>window.__pwned=2</script> on holidays." },
  ];
  for (const doc of docs) {
    await enginePut(ruvo, "document", doc.id, {
      ...doc, type: "web_page", url: `${host.origin}/doc/${doc.id}`,
      source: { id: "w-ds", type: "connector", name: "Handbook" }, _system: owner,
    });
  }
  const provider = await addStandInProvider(ruvo);
  for (const [id, name] of [["w-helper", "Handbook helper"], ["w-it", "IT helper"]] as const) {
    await enginePut(ruvo, "assistant", id, {
      id, name, type: "simple", enabled: true, answering_model: { provider_id: provider, name: "m" },
      chat_settings: { history_message: { number: 5 } }, _system: owner,
    });
  }

  const common = {
    enabled: true,
    guest: { enabled: true, run_as: guestId },
    cors: { enabled: true, allowed_origins: [host.origin] },
  };
  const search = { enabled: true, datasource: ["w-ds"], placeholder: "Search the handbook" };
  ids.box = (await callOk<{ _id: string }>(ruvo, "POST", "/integration/", {
    ...common, name: "Handbook box", type: "searchbox",
    enabled_module: { search, features: ["fullscreen"] },
  }))._id;
  ids.full = (await callOk<{ _id: string }>(ruvo, "POST", "/integration/", {
    ...common, name: VIEW_NAME, type: "modal",
    enabled_module: {
      search,
      ai_chat: {
        enabled: true, assistants: ["w-helper", "w-it"], placeholder: "Ask the handbook",
        start_page_config: { enabled: true, introduction: "Ask anything about the handbook.", logo: { light: "", dark: "" }, display_assistants: [] },
      },
    },
  }))._id;
  ids.off = (await callOk<{ _id: string }>(ruvo, "POST", "/integration/", {
    ...common, enabled: false, name: "Switched off", type: "searchbox", enabled_module: { search },
  }))._id;
  await callOk(ruvo, "POST", `/integration/${ids.full}/chat/_suggest`, ["How many holidays do I get?"]);
}

beforeAll(async () => {
  [ruvo, host, foreign] = await Promise.all([startRuvo({ setup: true }), startHostSite(), startHostSite()]);
  browser = await launchBrowser();
  await seed();
});
afterAll(async () => {
  await browser?.close();
  await Promise.all([host?.close(), foreign?.close()]);
  await ruvo?.stop();
});

const tag = (id: string) => `<script src="${ruvo.web}/integration/${id}/widget"></script>`;
// The host page's own cookie, which must never reach ruvo with the widget's requests.
const hostCookie = `<script>document.cookie = "host_session=secret; path=/";</script>`;
const hostStyle = `<style>* { color: red !important; font-size: 40px }</style>`;

interface Seen {
  path: string;
  headers: Record<string, string>;
}

/** Every request the page makes to ruvo, apart from the host page's own wrapper tag. */
function watchRequests(page: Page): Seen[] {
  const seen: Seen[] = [];
  page.on("request", (request: Request) => {
    const url = new URL(request.url());
    if (url.origin !== ruvo.web || /^\/integration\/[^/]+\/widget$/.test(url.pathname)) return;
    if (request.method() === "OPTIONS") return;
    void request.allHeaders().then((headers) => seen.push({ path: url.pathname, headers }));
  });
  return seen;
}

function shadow(page: Page) {
  return page.locator("[data-ruvo-widget]");
}

describe("the search box", () => {
  it("suggests, lists results and is driven by the keyboard, as the integration's guest", async () => {
    const page = await openPage(browser);
    const seen = watchRequests(page);
    await page.goto(host.page("/box", hostHtml(tag(ids.box), hostCookie)));
    const box = page.getByRole("combobox", { name: "Search" });
    await box.waitFor();
    // Placed where the tag stands: between the host's text and its button.
    expect(await page.evaluate(() => {
      const place = document.querySelector("[data-ruvo-widget]")?.parentElement;
      return [place?.previousElementSibling?.id, place?.nextElementSibling?.tagName];
    })).toEqual(["host-text", "SCRIPT"]);
    expect(await box.getAttribute("placeholder")).toBe("Search the handbook");

    await box.pressSequentially("holi");
    const listbox = page.getByRole("listbox");
    await expect.poll(() => listbox.getByRole("option").allTextContents()).toEqual(
      expect.arrayContaining([expect.stringContaining("Holiday policy"), expect.stringContaining("Holiday calendar 2027")]),
    );
    const suggestions = page.getByRole("group", { name: "Suggestions" }).getByRole("option");
    await expect.poll(() => suggestions.count()).toBeGreaterThan(0);
    const results = page.getByRole("group", { name: "Results" }).getByRole("option");
    await expect.poll(() => page.getByRole("status").textContent()).toMatch(/\d+ results/);
    await screenshot(page, "widget-searchbox-desktop-light");
    expect(await seriousViolations(page)).toEqual([]);

    // Down through the suggestions to the first result; Up wraps back.
    const count = await suggestions.count();
    for (let i = 0; i <= count; i++) await box.press("ArrowDown");
    const first = results.first();
    expect(await first.getAttribute("aria-selected")).toBe("true");
    expect(await box.getAttribute("aria-activedescendant")).toBe(await first.getAttribute("id"));
    const firstTitle = (await first.locator(".title").textContent()) ?? "";
    const docs = { "Holiday policy": "w-holiday", "Holiday calendar 2027": "w-calendar" } as Record<string, string>;
    const popup = page.context().waitForEvent("page");
    await box.press("Enter");
    const opened = await popup;
    await opened.waitForLoadState();
    expect(opened.url()).toContain(docs[firstTitle] ?? "w-markup");
    expect(await opened.evaluate(() => window.opener)).toBeNull();
    await opened.close();

    // Enter on a suggestion puts its text into the field.
    // From the first result, Up `count` times is the first suggestion.
    for (let i = 0; i < count; i++) await box.press("ArrowUp");
    const suggestion = (await page.locator("[role=option][aria-selected=true]").textContent()) ?? "";
    expect(suggestion).not.toBe("");
    await box.press("Enter");
    await expect.poll(() => box.inputValue()).toBe(suggestion);

    await box.press("Escape");
    await expect.poll(() => listbox.isVisible()).toBe(false);
    await box.press("Escape");
    expect(await box.inputValue()).toBe("");

    // Every API request named the integration and none carried the page's cookie.
    const api = seen.filter((s) => !s.path.startsWith("/widgets/"));
    expect(api.map((s) => s.path)).toEqual(expect.arrayContaining([`/integration/${ids.box}`, "/query/_suggest", "/query/_search"]));
    for (const s of api) expect(s.headers["app-integration-id"], s.path).toBe(ids.box);
    for (const s of seen) expect(s.headers.cookie, s.path).toBeUndefined();
    await page.context().close();
  });

  it("shows a title carrying markup as text", async () => {
    const page = await openPage(browser);
    await page.goto(host.page("/markup", hostHtml(tag(ids.box))));
    const box = page.getByRole("combobox", { name: "Search" });
    await box.fill("bold");
    const option = page.getByRole("group", { name: "Results" }).getByRole("option").filter({ hasText: "holiday notes" });
    await option.waitFor();
    expect(await option.locator(".title").textContent()).toBe(MARKUP_TITLE);
    expect(await shadow(page).evaluate((el) => el.shadowRoot!.querySelectorAll("img, b, script").length)).toBe(0);
    expect(await page.evaluate(() => (window as { __pwned?: number }).__pwned)).toBeUndefined();
    await page.context().close();
  });

  it("is not touched by the page's styles and does not touch the page", async () => {
    const styles = async (page: Page) =>
      page.evaluate(() =>
        ["host-title", "host-text", "host-button"].map((id) => {
          const s = getComputedStyle(document.getElementById(id)!);
          return [s.color, s.fontSize, s.fontFamily, s.margin, s.padding, s.backgroundColor, s.lineHeight].join("|");
        }),
      );
    const plain = await openPage(browser);
    await plain.goto(host.page("/styled-plain", hostHtml("", hostStyle)));
    const without = await styles(plain);
    await plain.context().close();

    for (const [size, viewport] of [["desktop", desktop], ["phone", phone]] as const) {
      for (const theme of ["light", "dark"] as const) {
        const page = await openPage(browser, { theme, viewport });
        await page.goto(host.page("/styled", hostHtml(tag(ids.box), hostStyle)));
        const box = page.getByRole("combobox", { name: "Search" });
        await box.fill("holiday");
        await page.getByRole("group", { name: "Results" }).getByRole("option").first().waitFor();
        expect(await styles(page)).toEqual(without);
        const inside = await shadow(page).evaluate((el) => {
          const root = el.shadowRoot!;
          const look = (selector: string) => {
            const s = getComputedStyle(root.querySelector(selector)!);
            return { color: s.color, fontSize: s.fontSize };
          };
          return { input: look("input"), title: look(".option .title"), label: look(".group-label") };
        });
        for (const part of Object.values(inside)) {
          expect(part.color).not.toBe("rgb(255, 0, 0)");
          expect(parseFloat(part.fontSize)).toBeLessThan(20);
        }
        await screenshot(page, `widget-searchbox-hoststyle-${size}-${theme}`);
        await page.context().close();
      }
    }
  });
});

describe("the full view", () => {
  it("chats with a streamed reply that survives a reload", async () => {
    await scriptLLM(ruvo, [{ reply: { content: REPLY, delay_ms: 1500 } }]);
    const page = await openPage(browser);
    const seen = watchRequests(page);
    await page.goto(host.page("/full", hostHtml(tag(ids.full), hostCookie)));
    const launcher = page.getByRole("button", { name: "Search and chat" });
    await launcher.click();
    const dialog = page.getByRole("dialog", { name: VIEW_NAME });
    await dialog.waitFor();
    // The integration's name is text, markup and all.
    expect(await dialog.getByRole("heading", { level: 1 }).textContent()).toBe(VIEW_NAME);
    await dialog.getByRole("tab", { name: "Chat" }).click();
    await dialog.getByText("Ask anything about the handbook.").waitFor();
    await expect.poll(() => dialog.getByRole("combobox", { name: "Assistant" }).locator("option").allTextContents())
      .toEqual(["Handbook helper", "IT helper"]);

    await dialog.getByRole("button", { name: "How many holidays do I get?" }).click();
    const reply = dialog.locator("article.assistant").last();
    // Part of the answer is shown while the reply is still streaming.
    // Read in the page at the first frame that shows the opening words, so a
    // slow test process cannot miss the moment between two chunks.
    await reply.locator(".answer").waitFor();
    const partial = await reply.evaluate((el) => new Promise<[string | null, string]>((resolve) => {
      const check = () => {
        if (el.querySelector(".answer")?.textContent?.includes("The holiday")) {
          resolve([el.getAttribute("aria-busy"), el.textContent ?? ""]);
        } else {
          requestAnimationFrame(check);
        }
      };
      check();
    }));
    expect(partial[0]).toBe("true");
    expect(partial[1]).not.toContain("25 days");
    await expect.poll(() => reply.getAttribute("aria-busy"), { timeout: 15_000 }).toBeNull();
    expect(await reply.locator(".answer").textContent()).toContain(REPLY.join(""));
    const api = seen.filter((s) => !s.path.startsWith("/widgets/"));
    expect(api.map((s) => s.path)).toContain("/chat/_create");
    for (const s of api) expect(s.headers["app-integration-id"], s.path).toBe(ids.full);
    for (const s of seen) expect(s.headers.cookie, s.path).toBeUndefined();
    // Every request carries this visitor's own secret.
    const visitor = api[0]!.headers["app-visitor-id"];
    expect(visitor).toMatch(/^[0-9a-f]{32}$/);
    for (const s of api) expect(s.headers["app-visitor-id"], s.path).toBe(visitor);

    // After a reload the view is open again on the same conversation, read back from the server.
    await page.reload();
    const again = page.getByRole("dialog", { name: VIEW_NAME });
    await again.waitFor();
    expect(await again.getByRole("tab", { name: "Chat" }).getAttribute("aria-selected")).toBe("true");
    await expect.poll(() => again.locator("article.user p").allTextContents()).toEqual(["How many holidays do I get?"]);
    await expect.poll(() => again.locator("article.assistant .answer").first().textContent()).toContain(REPLY.join(""));
    expect(await seriousViolations(page)).toEqual([]);
    await screenshot(page, "widget-fullscreen-conversation-desktop-light");

    // A follow-up continues the same session.
    await scriptLLM(ruvo, [{ reply: { content: ["Yes, ", "ask HR."] } }]);
    const message = again.getByRole("textbox", { name: "Message" });
    await message.fill("Can I carry them over?");
    await message.press("Enter");
    await expect.poll(() => again.locator("article.assistant .answer").last().textContent(), { timeout: 15_000 })
      .toContain("Yes, ask HR.");
    expect(seen.some((s) => /^\/chat\/[^/]+\/_chat$/.test(s.path) && s.headers["app-integration-id"] === ids.full)).toBe(true);

    await again.getByRole("button", { name: "Close" }).click();
    await expect.poll(() => again.isVisible()).toBe(false);

    // Another visitor who comes by the first one's session id reads none of it.
    const stored = await page.evaluate((key) => sessionStorage.getItem(key), `ruvo.widget.${ids.full}`);
    const session = (JSON.parse(stored ?? "{}") as { session?: string }).session;
    expect(session).toBeTruthy();
    await page.context().close();
    const other = await openPage(browser);
    const openOnIt = JSON.stringify({ session, open: true, tab: "chat" });
    await other.addInitScript(([key, value]) => sessionStorage.setItem(key!, value!), [`ruvo.widget.${ids.full}`, openOnIt]);
    const otherSeen = watchRequests(other);
    const refused = other.waitForResponse((r) => r.url().includes("/_history") && r.request().method() === "GET");
    await other.goto(host.page("/full", hostHtml(tag(ids.full))));
    expect((await refused).status()).toBe(403);
    const otherView = other.getByRole("dialog", { name: VIEW_NAME });
    await otherView.waitFor();
    expect(await otherView.locator("article.user").count()).toBe(0);
    const otherVisitor = otherSeen.find((s) => s.headers["app-visitor-id"])?.headers["app-visitor-id"];
    expect(otherVisitor).toMatch(/^[0-9a-f]{32}$/);
    expect(otherVisitor).not.toBe(visitor);
    await other.context().close();
  });

  it("fits a phone and both themes, and searches too", async () => {
    const page = await openPage(browser);
    await inEachLook(page, host.page("/full-look", hostHtml(tag(ids.full), hostStyle)), looks(["desktop", "phone"]), async ({ theme, size }) => {
      await screenshot(page, `widget-fullscreen-launcher-${size}-${theme}`);
      await page.getByRole("button", { name: "Search and chat" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("tab", { name: "Search" }).click();
      await dialog.getByRole("searchbox", { name: "Search" }).fill("policy");
      await dialog.getByRole("link", { name: /Expense policy/ }).waitFor();
      expect(await dialog.getByRole("link", { name: /Holiday policy/ }).getAttribute("rel")).toBe("noopener noreferrer");
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      expect(overflow).toBe(false);
      await screenshot(page, `widget-fullscreen-search-${size}-${theme}`);
      await dialog.getByRole("tab", { name: "Chat" }).click();
      await dialog.getByRole("textbox", { name: "Message" }).waitFor();
      await screenshot(page, `widget-fullscreen-chat-${size}-${theme}`);
      if (size === "desktop") expect(await seriousViolations(page)).toEqual([]);
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "Search and chat" }).waitFor();
    });
    await page.context().close();
  });
});

describe("what the server lets through", () => {
  it("gives an origin missing from the CORS list nothing", async () => {
    const page = await openPage(browser);
    const warned = page.waitForEvent("console", (m) => m.type() === "warning" && m.text().includes("ruvo widget"));
    await page.goto(foreign.page("/box", hostHtml(tag(ids.box))));
    await warned;
    expect(await shadow(page).count()).toBe(1);
    expect(await page.getByRole("combobox").count()).toBe(0);
    await page.context().close();

    for (const origin of [foreign.origin, host.origin]) {
      const reply = await fetch(`${ruvo.web}/query/_search?query=holiday`, {
        headers: { Origin: origin, "APP-INTEGRATION-ID": ids.box },
      });
      expect(reply.headers.get("access-control-allow-origin"), origin).toBe(origin === host.origin ? origin : null);
    }
  });

  it("mounts nothing for a disabled integration", async () => {
    const page = await openPage(browser);
    const widgetFiles: string[] = [];
    page.on("request", (r) => {
      if (r.url().includes("/widgets/")) widgetFiles.push(r.url());
    });
    const wrapper = page.waitForResponse((r) => r.url().endsWith(`/integration/${ids.off}/widget`));
    await page.goto(host.page("/off", hostHtml(tag(ids.off))));
    expect(await (await wrapper).text()).toBe("");
    await page.waitForLoadState("networkidle");
    expect(await shadow(page).count()).toBe(0);
    expect(widgetFiles).toEqual([]);
    await page.context().close();
  });

  it("keeps the guest away from management routes", async () => {
    const asGuest = (method: string, path: string, body?: unknown) =>
      fetch(ruvo.web + path, {
        method,
        headers: { "Content-Type": "application/json", "APP-INTEGRATION-ID": ids.box },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    expect((await asGuest("GET", "/query/_search?query=holiday")).status).toBe(200);
    for (const [method, path, body] of [
      ["POST", "/integration/", { name: "taken over", enabled: true }],
      ["PUT", `/integration/${ids.box}`, { enabled: false }],
      ["GET", "/integration/_search"],
      ["GET", "/security/user/_search"],
    ] as const) {
      expect((await asGuest(method, path, body)).status, `${method} ${path}`).toBe(403);
    }
  });
});
