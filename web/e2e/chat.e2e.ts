// The chat page against ruvo, the stand-in engine and the stand-in LLM:
// streamed replies, stop, references, attachments, deep research, safety of
// replies, accessibility and screenshots.
import { spawn, type ChildProcess } from "node:child_process";
import { createInterface } from "node:readline";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { desktop, inEachLook, launchBrowser, looks, screenshot, seriousViolations, signedInPage, type ThemeName } from "./support/browser";
import {
  addAssistant, addStandInProvider, adminId, callOk, enginePut, llmRequests, scriptLLM, type LLMRule,
} from "./support/chatSetup";
import { python, startRuvo, type RuvoInstance } from "./support/ruvo";

// The source tree: CTest runs this file from the build tree's copy of web/.
const root = process.env.RUVO_ROOT ?? resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");

// Attachments are processed by a consumer of "attachment_processing" that
// runs the stored pipeline named in the settings.
const consumer = {
  pipeline: [{
    name: "chat_attachment_processor", auto_start: true, keep_running: true, retry_delay_in_ms: 500,
    processor: [{ consumer: {
      queue_selector: { keys: ["attachment_processing"] },
      consumer: { fetch_max_wait_ms: 100, eof_retry_delay_in_ms: 10 },
      processor: [{ process_attachments: { message_field: "messages" } }],
    } }],
  }],
};

const outline = JSON.stringify([{ id: "chapter_1", title: "Alpha", description: "d", priority: 5, keywords: ["alpha"], related_steps: [1] }]);
const researchRules: LLMRule[] = [
  { match: { prompt: "^You are a research planner" }, reply: { content: '```json\n{"plan": ["s1"]}\n```' } },
  { match: { prompt: "^Based on the following research query" }, reply: { content: outline } },
  { match: { prompt: "^Based on the following search results analysis" }, reply: { content: "nothing more" } },
  { match: { prompt: "^You are a researcher" }, reply: { content: "findings" } },
  { match: { prompt: "^You are a professional report writer" }, reply: { content: "### Part\n\nSee [the site](https://example.com/x) [1]." } },
  { match: { prompt: "^Extract 3-5" }, reply: { content: "- Key one\n- Key two" } },
  { match: { prompt: "^You are a professional report title writer" }, reply: { content: "Alpha Report" } },
];

let ruvo: RuvoInstance;
let browser: Browser;
const peers: ChildProcess[] = [];
let conversation = "";

/** Starts a stand-in of tests/peers that prints "listening on PORT"; its base URL. */
async function startPeer(...script: string[]): Promise<string> {
  const peer = spawn(python(), [join(root, "tests", "peers", ...script), "--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
  peers.push(peer);
  const line = await new Promise<string>((done) => createInterface({ input: peer.stdout! }).once("line", done));
  return `http://127.0.0.1:${line.split(" ").pop()}`;
}

async function chatPage(theme: ThemeName = "light", viewport = desktop): Promise<Page> {
  const page = await signedInPage(browser, ruvo, "/chat", { theme, viewport });
  await page.getByLabel("Assistant").waitFor();
  return page;
}

async function ask(page: Page, assistant: string, text: string) {
  await page.getByLabel("Assistant").selectOption({ label: assistant });
  await page.getByLabel("Message", { exact: true }).fill(text);
  await page.getByLabel("Message", { exact: true }).press("Enter");
}

async function replyDone(page: Page, timeout = 60_000) {
  await page.getByRole("button", { name: "Stop" }).waitFor({ state: "hidden", timeout });
}

function sessionOf(page: Page): string {
  const match = /#\/chat\/([^/?]+)/.exec(page.url());
  if (!match) throw new Error(`no session in ${page.url()}`);
  return decodeURIComponent(match[1]!);
}

interface StoredMessage { type: string; message?: string; attachments?: string[]; reply_to_message?: string }
async function history(session: string): Promise<StoredMessage[]> {
  const body = await callOk<{ hits: { hits: { _source: StoredMessage }[] } }>(ruvo, "GET", `/chat/${session}/_history`);
  return body.hits.hits.map((h) => h._source);
}

beforeAll(async () => {
  const search = await startPeer("websearch", "websearch.py");
  const tika = await startPeer("tika", "tika.py");
  // The PDF report is rendered by Debian's Chromium, which runs without its sandbox here.
  process.env.PRESSLEAF_BROWSER = process.env.CHROMIUM ?? "/usr/bin/chromium";
  process.env.PRESSLEAF_NO_SANDBOX = "1";
  ruvo = await startRuvo({ setup: true, config: [consumer, { deep_research: { search: { hosts: { duckduckgo: search } } } }] });
  const provider = await addStandInProvider(ruvo);
  const owner = await adminId(ruvo);
  const model = { provider_id: provider, name: "m" };
  await enginePut(ruvo, "datasource", "chat_ds", {
    name: "Handbooks", type: "connector", enabled: true, connector: { id: "local_fs", config: {} }, _system: { owner_id: owner },
  });
  await enginePut(ruvo, "document", "d-alpha", {
    title: "Alpha handbook", url: "https://docs.example/alpha", source: { id: "chat_ds", type: "connector", name: "Handbooks" },
    _system: { owner_id: owner },
  });
  await addAssistant(ruvo, {
    name: "Helper", type: "simple", answering_model: model,
    datasource: { enabled: true, ids: ["chat_ds"] }, chat_settings: { history_message: { number: 5 } },
  });
  await addAssistant(ruvo, {
    name: "Researcher", type: "deep_research",
    config: { planning_model: model, research_model: model, report_model: model, report_format: "pdf", external_search: { engine: "duckduckgo" } },
  });
  await addAssistant(ruvo, {
    name: "Writer", type: "deep_research",
    config: { planning_model: model, research_model: model, report_model: model, report_format: "markdown", external_search: { engine: "duckduckgo" } },
  });
  const pipeline = await callOk<{ _id: string }>(ruvo, "POST", "/pipelines/", {
    name: "chat attachments",
    processor: [{ attachment_text_extraction: { tika_endpoint: tika, tika_timeout_in_seconds: 60 } }],
  });
  await callOk(ruvo, "PUT", "/settings", { document_processing: { default_pipeline_for_attachment: pipeline._id } });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await ruvo?.stop();
  for (const peer of peers) peer.kill();
});

describe("chat page", () => {
  it("shows a reply while it streams, piece by piece", async () => {
    const pieces = Array.from({ length: 10 }, (_, i) => `part${i} `);
    await scriptLLM(ruvo, [{ reply: { content: pieces, delay_ms: 250 } }]);
    const page = await chatPage();
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { __seen: string[] }).__seen = seen;
      new MutationObserver(() => {
        const answers = document.querySelectorAll(".message.assistant .answer");
        const text = answers[answers.length - 1]?.textContent ?? "";
        if (text && seen[seen.length - 1] !== text) seen.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await ask(page, "Helper", "hello there");
    await replyDone(page);
    const final = pieces.join("").trim();
    await page.getByText(final).waitFor();
    const seen = await page.evaluate(() => (window as unknown as { __seen: string[] }).__seen);
    const intermediate = seen.filter((text) => text.trim() !== final && final.startsWith(text.trim()));
    expect(intermediate.length).toBeGreaterThanOrEqual(2);
    expect(page.url()).toMatch(/#\/chat\/[^/]+$/);
    await page.context().close();
  });

  it("stops a long reply and keeps the partial answer in the session", async () => {
    const pieces = Array.from({ length: 30 }, (_, i) => `w${i + 1} `);
    await scriptLLM(ruvo, [{ reply: { content: pieces, delay_ms: 300 } }]);
    const page = await chatPage();
    await ask(page, "Helper", "tell me a long story");
    await page.locator(".message.assistant .answer", { hasText: "w2" }).waitFor();
    await page.getByRole("button", { name: "Stop" }).click();
    await page.getByText("The reply was stopped.").first().waitFor();
    await replyDone(page);
    const session = sessionOf(page);
    const reply = (await history(session)).find((m) => m.type === "assistant");
    expect(reply?.message).toMatch(/^w1 w2/);
    expect(reply?.message).not.toContain("w30");
    await page.reload();
    await page.locator(".message.assistant .answer", { hasText: "w1 w2" }).waitFor();
    await page.context().close();
  });

  it("links the references to the console's document and to their source", async () => {
    await scriptLLM(ruvo, [{ reply: { content: ["See the ", "**Alpha handbook**."] } }]);
    const page = await chatPage();
    await ask(page, "Helper", "alpha handbook");
    await replyDone(page);
    const doc = page.getByRole("link", { name: "Open document Alpha handbook" });
    await doc.waitFor();
    expect(await doc.getAttribute("href")).toBe("#/document/d-alpha");
    const source = page.locator(".references").getByRole("link", { name: "Source" });
    expect(await source.getAttribute("href")).toBe("https://docs.example/alpha");
    expect(await source.getAttribute("rel")).toBe("noopener noreferrer");
    conversation = sessionOf(page);
    await doc.click();
    await page.waitForURL(/#\/document\/d-alpha$/);
    await page.context().close();
  });

  it("uploads an attachment, waits for its processing and hands it to the next reply", async () => {
    await scriptLLM(ruvo, [{ reply: { content: ["Read ", "it."] } }]);
    const page = await chatPage();
    await page.locator('input[type="file"]').setInputFiles({
      name: "notes-e2e.txt", mimeType: "text/plain", buffer: Buffer.from("The launch is on Tuesday.\n"),
    });
    await page.locator(".attachment-status[data-status=completed]").waitFor({ timeout: 60_000 });
    await ask(page, "Helper", "what do my notes say?");
    await replyDone(page);
    await page.getByText("Read it.").waitFor();
    const user = (await history(sessionOf(page))).find((m) => m.type === "user");
    expect(user?.attachments).toHaveLength(1);
    // The message names its file, not a count.
    await page.locator(".message.user", { hasText: "Attached: notes-e2e.txt" }).waitFor();
    const prompts = (await llmRequests(ruvo)).map((r) => JSON.stringify(r.body));
    expect(prompts[prompts.length - 1]).toContain("notes-e2e.txt");
    expect(prompts[prompts.length - 1]).toContain("The launch is on Tuesday.");
    await page.context().close();
  });

  it("follows a deep research and offers its report as a PDF", async () => {
    await scriptLLM(ruvo, researchRules);
    const page = await chatPage();
    await ask(page, "Researcher", "alpha research");
    const link = page.getByRole("link", { name: "Download report (PDF)" });
    await link.waitFor({ timeout: 110_000 });
    await expect(page.locator(".research-steps li").first().textContent()).resolves.toContain("s1");
    const href = await link.getAttribute("href");
    expect(href).toMatch(/^\/attachment\/[A-Za-z0-9_-]+$/);
    const download = await page.request.get(new URL(href!, ruvo.web).href);
    expect(download.status()).toBe(200);
    expect(download.headers()["content-type"]).toBe("application/pdf");
    expect((await download.body()).subarray(0, 5).toString()).toBe("%PDF-");
    await page.context().close();
  });

  it("shows a Markdown report in the chat, through the Markdown renderer", async () => {
    await scriptLLM(ruvo, researchRules);
    const page = await chatPage();
    await ask(page, "Writer", "alpha writing");
    await page.getByRole("link", { name: "Download report (Markdown)" }).waitFor({ timeout: 110_000 });
    const report = page.locator(".research-report");
    await report.getByRole("heading", { name: "Part" }).waitFor();
    expect(await report.getByRole("link", { name: "the site" }).getAttribute("href")).toBe("https://example.com/x");
    expect(await report.locator("script, [onerror]").count()).toBe(0);
    await screenshot(page, "chat-research-report-desktop-light");
    expect(await seriousViolations(page)).toEqual([]);
    await page.context().close();
  });

  it("never runs what a reply carries", async () => {
    await scriptLLM(ruvo, [{ reply: { content: ["<script>window.__xss=1</script>", "<img src=x onerror=\"window.__xss=1\">", "safe **text**"] } }]);
    const page = await chatPage();
    await ask(page, "Helper", "be sneaky");
    await replyDone(page);
    await page.locator(".message.assistant .answer", { hasText: "safe" }).waitFor();
    expect(await page.evaluate(() => (window as unknown as { __xss?: number }).__xss)).toBeUndefined();
    expect(await page.locator(".message.assistant script, .message.assistant [onerror]").count()).toBe(0);
    await page.context().close();
  });

  it.each(["light", "dark"] as const)("has no serious accessibility violation and looks right in the %s theme", async (theme) => {
    // One page, loaded afresh at each size.
    const page = await chatPage(theme);
    await inEachLook(page, `${ruvo.web}/#/chat`, looks(["desktop", "phone"]).filter((look) => look.theme === theme), async ({ size }) => {
      await page.getByLabel("Assistant").waitFor();
      await page.locator(".chat-empty").waitFor();
      await screenshot(page, `chat-empty-${size}-${theme}`);
      if (size === "desktop") expect(await seriousViolations(page)).toEqual([]);
      await page.goto(`${ruvo.web}/#/chat/${encodeURIComponent(conversation)}`);
      await page.locator(".references").waitFor();
      await page.getByLabel("Message", { exact: true }).fill("And what about the beta handbook?");
      await screenshot(page, `chat-conversation-${size}-${theme}`);
      expect(await seriousViolations(page)).toEqual([]);
      if (size === "phone") {
        await page.getByRole("button", { name: "Show conversations" }).click();
        await page.locator(".chat-sidebar.open").waitFor();
        await screenshot(page, `chat-sessions-${size}-${theme}`);
        expect(await seriousViolations(page)).toEqual([]);
      }
    });
    await page.context().close();
  });
});
