// A fresh server as a new team meets it: the setup guide tries the model
// provider and makes one provider for its models; the default assistant
// answers from a local folder's documents and cites them; the chat page's
// keyboard path; and an integration's guest, on a site of another origin,
// searching and chatting in both widgets with answers that cite the
// integration's documents.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page, Request } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { desktop, inEachLook, launchBrowser, looks, openPage, phone, screenshot, seriousViolations, signedInPage } from "./support/browser";
import { addStandInProvider, callOk, enginePut, llmRequests, scriptLLM } from "./support/chatSetup";
import { hostHtml, startHostSite, type HostSite } from "./support/hostPage";
import { startRuvo, type RuvoInstance } from "./support/ruvo";
import { seedLocalFolder, type SeededFolder } from "./support/seed";

let ruvo: RuvoInstance;
let browser: Browser;
let host: HostSite;
let folder: SeededFolder;

const FACT = "Every employee gets 31 days of zebrafinch leave a year.";

beforeAll(async () => {
  [ruvo, host] = await Promise.all([startRuvo(), startHostSite()]);
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
  await host?.close();
  await ruvo?.stop();
});

function message(page: Page) {
  return page.getByLabel("Message", { exact: true });
}
const focused = (page: Page) => message(page).evaluate((el) => el === document.activeElement);

async function replyDone(page: Page) {
  await page.getByRole("button", { name: "Stop" }).waitFor({ state: "hidden", timeout: 60_000 });
}

/** A whole streamed chat over the API, so that the session list has entries. */
async function chatOverAPI(text: string): Promise<void> {
  const response = await fetch(`${ruvo.web}/chat/_create?assistant_id=default`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${ruvo.token}` },
    body: JSON.stringify({ message: text }),
  });
  expect(response.status).toBe(200);
  await response.text();
}

describe("a fresh install", () => {
  it("tries the provider in the setup guide and makes one provider for both models", async () => {
    const page = await openPage(browser);
    await page.goto(`${ruvo.web}/#/`);
    await page.getByRole("heading", { name: "Set up ruvo" }).waitFor();
    await page.getByLabel("Name").fill(ruvo.admin.name);
    await page.getByLabel("Email").fill(ruvo.admin.email);
    const password = page.getByLabel("Password", { exact: true });
    // The rule is there before anything is sent, tied to the field.
    expect(await password.getAttribute("aria-describedby")).toBe("setup-password-rule");
    await expect.poll(() => page.locator("#setup-password-rule").textContent()).toContain("At least 8 characters");
    await password.fill("lowercase1");
    await page.getByLabel("Confirm password").fill("lowercase1");
    await page.getByRole("button", { name: "Next" }).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("The password does not follow the rule above.");
    await password.fill(ruvo.admin.password);
    await page.getByLabel("Confirm password").fill(ruvo.admin.password);
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByText(`The administrator ${ruvo.admin.email} was created and is signed in.`).waitFor();

    await page.getByLabel("OpenAI-compatible").check();
    const base = page.getByLabel("Base URL");
    await page.getByLabel("API key").fill("sk-test");
    await page.getByLabel("Default language model").fill("m");
    await page.getByLabel("Embedding model (optional)").fill("e");
    const test = page.getByRole("button", { name: "Test" });
    const cases = [
      { url: "http://127.0.0.1:9/v1", want: /^The provider did not answer: .+/, role: "alert" as const },
      { url: `${ruvo.llm}/v1`, want: /^The model m answered/, role: "status" as const },
    ];
    for (const c of cases) {
      await base.fill(c.url);
      await test.click();
      await expect.poll(() => page.locator(".provider-test").getByRole(c.role).textContent(), { timeout: 40_000 })
        .toMatch(c.want);
    }
    // The step exists once per server: each look is set on the page as it stands.
    for (const { theme, size } of looks(["desktop", "phone"])) {
      await page.setViewportSize(size === "desktop" ? desktop : phone);
      await page.emulateMedia({ colorScheme: theme });
      await screenshot(page, `setup-models-tested-${size}-${theme}`);
      expect(await seriousViolations(page)).toEqual([]);
    }
    await page.setViewportSize(desktop);
    await page.emulateMedia({ colorScheme: "light" });
    await page.getByRole("button", { name: "Finish setup" }).click();
    await page.waitForURL((url) => url.hash.startsWith("#/search"));
    // Nothing indexed yet: the search page says so and where to add documents.
    await inEachLook(page, `${ruvo.web}/#/search`, looks(["desktop", "phone"]), async ({ theme, size }) => {
      await page.getByRole("heading", { name: "There are no documents yet" }).waitFor();
      expect(await page.getByRole("link", { name: "Add a datasource" }).getAttribute("href")).toBe("#/admin/datasources/new");
      await screenshot(page, `search-no-documents-${size}-${theme}`);
      expect(await seriousViolations(page)).toEqual([]);
    });

    const login = await ruvo.call<{ access_token: string }>("POST", "/account/login", {
      email: ruvo.admin.email,
      password: ruvo.admin.password,
    });
    expect(login.status).toBe(200);
    ruvo.token = login.body.access_token;
    const providers = await callOk<{ hits: { hits: { _source: { base_url?: string; models?: { name: string }[] } }[] } }>(
      ruvo, "POST", "/model_provider/_search", { query: { match_all: {} }, size: 50 });
    const made = providers.hits.hits.filter((h) => h._source.base_url === `${ruvo.llm}/v1`);
    expect(made).toHaveLength(1);
    expect(made[0]!._source.models?.map((m) => m.name).sort()).toEqual(["e", "m"]);
    await page.context().close();
  });

  it("answers from a local folder's documents with the default assistant and cites them", async () => {
    folder = await seedLocalFolder(ruvo, [
      { name: "handbook/leave.md", title: "Leave handbook", content: `# Leave\n\n${FACT}\n` },
      { name: "handbook/travel.md", title: "Travel handbook", content: "Trains are booked by the office.\n" },
    ]);
    await scriptLLM(ruvo, [{ reply: { content: ["You get ", "31 days."] } }]);
    const page = await signedInPage(browser, ruvo, "/chat");
    await expect.poll(() => page.getByRole("combobox", { name: /^Assistant/ }).locator("option:checked").textContent()).toBe("Default assistant");
    await message(page).fill("How many days of zebrafinch leave do I get?");
    await message(page).press("Enter");
    await replyDone(page);
    await page.getByText("You get 31 days.").waitFor();
    const leave = folder.documents.find((d) => d.title === "Leave handbook")!;
    const cited = page.getByRole("link", { name: "Open document Leave handbook" });
    await cited.waitFor();
    expect(await cited.getAttribute("href")).toBe(`#/document/${leave.id}`);
    // A file on the server is no web page: no "Source" link to its path.
    expect(await page.locator(".references").getByRole("link", { name: "Source" }).count()).toBe(0);
    const prompts = (await llmRequests(ruvo)).map((r) => JSON.stringify(r.body));
    expect(prompts.some((p) => p.includes("31 days of zebrafinch leave"))).toBe(true);
    await page.context().close();
  });
});

describe("the document page of a file it cannot show", () => {
  it("shows the text extracted from a PDF", async () => {
    const path = join(folder.folder, "handbook", "rules.pdf");
    writeFileSync(path, "%PDF-1.4\n%\u00e2\u00e3\n1 0 obj << >> endobj\n");
    const owner = (await callOk<{ id: string }>(ruvo, "GET", "/account/profile")).id;
    await enginePut(ruvo, "document", "pdf-rules", {
      id: "pdf-rules", title: "Leave rules (PDF)", type: "file", url: path, content: "Leave is booked in the zebrafinch planner.",
      metadata: { url_is_raw_content: true }, source: { type: "connector", name: folder.datasourceName, id: folder.datasourceId },
      _system: { owner_id: owner, parent_path: "/" },
    });
    const page = await signedInPage(browser, ruvo, "/document/pdf-rules");
    await inEachLook(page, `${ruvo.web}/#/document/pdf-rules`, looks(["desktop", "phone"]), async ({ theme, size }) => {
      await page.getByText("This file (application/pdf) cannot be shown here.").waitFor();
      const extracted = page.getByRole("heading", { name: "Text extracted from the file" });
      await extracted.waitFor();
      await page.getByText("Leave is booked in the zebrafinch planner.").waitFor();
      await screenshot(page, `document-extracted-${size}-${theme}`);
      expect(await seriousViolations(page)).toEqual([]);
    });
    await page.context().close();
  });
});

describe("the chat page and a changed assistant", () => {
  it("follows the assistant's change without a reload", async () => {
    const page = await signedInPage(browser, ruvo, "/chat");
    const documents = page.getByRole("switch", { name: "Search the assistant's documents" });
    await documents.waitFor();
    const stored = await callOk<{ _source: Record<string, unknown> }>(ruvo, "GET", "/assistant/default");
    const change = async (enabled: boolean) =>
      callOk(ruvo, "PUT", "/assistant/default", {
        ...stored._source, datasource: { ...(stored._source.datasource as object), enabled },
      });
    await change(false);
    try {
      // Away and back inside the page, as a person moves between the tabs of the console.
      await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Search" }).click();
      await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Chat" }).click();
      await page.getByRole("heading", { name: "Chat", level: 1 }).waitFor();
      await expect.poll(() => documents.count()).toBe(0);
    } finally {
      await change(true);
    }
    await page.context().close();
  });
});

describe("the chat page's keyboard path", () => {
  it("has the message box at most 3 Tab presses from the page's load, and sends from it", async () => {
    await scriptLLM(ruvo, [{ reply: { content: ["ok"] } }]);
    for (const text of ["first", "second", "third", "fourth"]) await chatOverAPI(text);
    const page = await signedInPage(browser, ruvo, "/chat");
    await page.locator("ul.sessions > li").nth(3).waitFor();
    let presses = 0;
    while (!(await focused(page)) && presses < 4) {
      await page.keyboard.press("Tab");
      presses++;
    }
    expect(presses).toBeLessThanOrEqual(3);
    await page.keyboard.type("typed without the mouse");
    await page.keyboard.press("Enter");
    await replyDone(page);
    await page.locator(".message.user", { hasText: "typed without the mouse" }).waitFor();
    await page.context().close();
  });

  it("makes the conversation list one Tab stop with arrows inside, and gives the focus back to the message box", async () => {
    const page = await signedInPage(browser, ruvo, "/chat");
    const list = page.getByRole("navigation", { name: "Conversations" });
    await page.locator("ul.sessions > li").nth(3).waitFor();
    const where = () => page.evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      return { inList: !!el?.closest("ul.sessions"), text: el?.textContent?.trim() ?? "", label: el?.getAttribute("aria-label") ?? "" };
    });
    await list.getByRole("link", { name: "New chat" }).focus();
    await page.keyboard.press("Tab");
    const entered = await where();
    expect(entered.inList).toBe(true);
    await page.keyboard.press("ArrowDown");
    const next = await where();
    expect(next.inList).toBe(true);
    expect(next.text).not.toBe(entered.text);
    await page.keyboard.press("ArrowRight");
    expect((await where()).label).toMatch(/^Rename/);
    await page.keyboard.press("Tab");
    expect((await where()).inList).toBe(false);

    // Opening a conversation, then "New chat": the message box has the focus.
    await page.locator("ul.sessions > li").nth(1).locator("a").click();
    await page.waitForURL(/#\/chat\/[^/]+$/);
    await list.getByRole("link", { name: "New chat" }).click();
    await expect.poll(() => focused(page)).toBe(true);

    // After Stop the focus is back in the message box, not on the page.
    await scriptLLM(ruvo, [{ reply: { content: Array.from({ length: 20 }, (_, i) => `w${i} `), delay_ms: 300 } }]);
    await message(page).fill("a long story");
    await message(page).press("Enter");
    await page.locator(".message.assistant .answer", { hasText: "w1" }).waitFor();
    await page.getByRole("button", { name: "Stop" }).click();
    await page.getByText("The reply was stopped.").first().waitFor();
    await replyDone(page);
    await expect.poll(() => focused(page)).toBe(true);
    await page.context().close();
  });

  it("shows the logo from the settings, and has no serious accessibility violation in either theme, at both sizes", async () => {
    const logo = "data:image/svg+xml;base64," + Buffer.from(
      '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24"><circle cx="12" cy="12" r="10" fill="#2a6"/></svg>').toString("base64");
    const settings = await callOk<Record<string, Record<string, unknown>>>(ruvo, "GET", "/settings");
    const server = settings.server ?? {};
    await callOk(ruvo, "PUT", "/settings", {
      ...settings, server: { ...server, provider: { ...(server.provider as object | undefined), icon: logo } },
    });
    const page = await signedInPage(browser, ruvo, "/chat");
    await expect.poll(() => page.locator("header .brand img").getAttribute("src")).toBe(logo);
    await inEachLook(page, `${ruvo.web}/#/chat`, looks(["desktop", "phone"]), async ({ theme, size }) => {
      await page.locator("ul.sessions > li").nth(3).waitFor({ state: "attached" });
      await message(page).fill("Which handbook covers leave?");
      await screenshot(page, `chat-keyboard-${size}-${theme}`);
      expect(await seriousViolations(page)).toEqual([]);
    });
    await page.context().close();
  });
});

describe("an integration's guest on another site", () => {
  const ids = { box: "", full: "" };
  const seen: { path: string; search: string }[] = [];
  const watch = (page: Page) =>
    page.on("request", (request: Request) => {
      const url = new URL(request.url());
      if (url.origin === ruvo.web && request.method() !== "OPTIONS") seen.push({ path: url.pathname, search: url.search });
    });
  const tag = (id: string) => `<script src="${ruvo.web}/integration/${id}/widget"></script>`;

  beforeAll(async () => {
    const settings = await callOk<Record<string, Record<string, unknown>>>(ruvo, "GET", "/settings");
    await callOk(ruvo, "PUT", "/settings", { ...settings, server: { ...settings.server, endpoint: `${ruvo.web}/` } });
    const guest = await callOk<{ id: string }>(ruvo, "POST", "/security/user/", {
      name: "Site visitor", email: "visitor@example.com", roles: ["widget"],
    });
    const owner = { owner_id: guest.id };
    await enginePut(ruvo, "datasource", "site-ds", {
      id: "site-ds", name: "Site handbook", type: "connector", enabled: true, connector: { id: "local_fs", config: {} }, _system: owner,
    });
    await enginePut(ruvo, "document", "site-leave", {
      id: "site-leave", title: "Zebrafinch leave rules", summary: "How much zebrafinch leave there is.", content: FACT,
      type: "web_page", url: `${host.origin}/doc/site-leave`, source: { id: "site-ds", type: "connector", name: "Site handbook" },
      _system: owner,
    });
    const provider = await addStandInProvider(ruvo);
    await enginePut(ruvo, "assistant", "site-helper", {
      id: "site-helper", name: "Site helper", type: "simple", enabled: true,
      answering_model: { provider_id: provider, name: "m" },
      datasource: { enabled: true, ids: ["*"], visible: true },
      chat_settings: { history_message: { number: 5 } }, _system: owner,
    });
    const common = {
      enabled: true,
      guest: { enabled: true, run_as: guest.id },
      cors: { enabled: true, allowed_origins: [host.origin] },
      enabled_module: {
        search: { enabled: true, datasource: ["site-ds"] },
        ai_chat: {
          enabled: true, assistants: ["site-helper"],
          start_page_config: { enabled: false, introduction: "", logo: { light: "", dark: "" }, display_assistants: [] },
        },
        features: ["fullscreen"],
      },
    };
    ids.box = (await callOk<{ _id: string }>(ruvo, "POST", "/integration/", { ...common, name: "Site box", type: "searchbox" }))._id;
    ids.full = (await callOk<{ _id: string }>(ruvo, "POST", "/integration/", { ...common, name: "Site help", type: "page" }))._id;
  });

  it("finds the integration's document in the search box", async () => {
    const page = await openPage(browser);
    watch(page);
    await page.goto(host.page("/site-box", hostHtml(tag(ids.box))));
    const box = page.getByRole("combobox", { name: "Search" });
    const before = seen.length;
    await box.pressSequentially("zebrafinch", { delay: 20 });
    const result = page.getByRole("group", { name: "Results" }).getByRole("option").filter({ hasText: "Zebrafinch leave rules" });
    await result.waitFor();
    await expect.poll(() => page.getByRole("status").textContent()).toBe("1 result");
    // Asked once typing paused, not once for each of the ten keys (a slow machine may pause once more).
    const typed = seen.slice(before);
    expect(typed.filter((s) => s.path === "/query/_search").length).toBeLessThanOrEqual(3);
    expect(typed.filter((s) => s.path === "/query/_suggest").length).toBeLessThanOrEqual(3);
    await screenshot(page, "widget-site-searchbox-desktop-light");
    await page.context().close();
  });

  it("answers in the full view with the integration's documents and cites them", async () => {
    await scriptLLM(ruvo, [{ reply: { content: ["There are ", "31 days."] } }]);
    const page = await openPage(browser, { viewport: desktop });
    watch(page);
    await page.goto(host.page("/site-full", hostHtml(tag(ids.full))));
    const field = page.getByRole("textbox", { name: "Message" });
    await page.getByRole("tab", { name: "Chat" }).click();
    await field.fill("How much zebrafinch leave is there?");
    await field.press("Enter");
    const reply = page.locator("article.assistant").last();
    await expect.poll(() => reply.locator(".answer").textContent(), { timeout: 30_000 }).toContain("There are 31 days.");
    const cited = reply.locator(".references").getByRole("link", { name: "Zebrafinch leave rules" });
    await cited.waitFor();
    expect(await cited.getAttribute("href")).toBe(`${host.origin}/doc/site-leave`);
    const created = seen.find((s) => s.path === "/chat/_create");
    expect(created?.search).toContain("search=true");
    expect(created?.search).toContain("datasource=site-ds");
    const prompts = (await llmRequests(ruvo)).map((r) => JSON.stringify(r.body));
    expect(prompts.some((p) => p.includes("31 days of zebrafinch leave"))).toBe(true);
    await screenshot(page, "widget-site-chat-desktop-light");
    expect(await seriousViolations(page)).toEqual([]);
    await page.context().close();
  });

  it("refuses its guest an assistant the integration does not offer", async () => {
    const response = await fetch(`${ruvo.web}/chat/_create?assistant_id=default`, {
      method: "POST",
      headers: {
        "Content-Type": "application/json",
        "APP-INTEGRATION-ID": ids.full,
        "APP-VISITOR-ID": "0123456789abcdef0123456789abcdef",
      },
      body: JSON.stringify({ message: "hello" }),
    });
    expect(response.status).toBe(404);
  });
});
