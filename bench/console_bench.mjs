#!/usr/bin/env node
// The console's figures in a real browser against ruvo and the stand-ins:
//   1. JavaScript and CSS transferred for the sign-in page and the first
//      signed-in page (encoded bytes as sent, and their gzip size);
//   2. the time from a reply chunk's arrival in the page to its text in the
//      transcript, p50 and p95, over a reply of 2,000 chunks;
//   3. the whole reply's render time against the stream's own duration;
//   4. the widgets' size and keystroke-to-results time (widget_figures.mjs).
// It prints the figures and never fails on them.
//
//   node bench/console_bench.mjs [build]     (RUVO_BIN, RUVO_UI_DIR honoured)
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import { widgetFigures } from "./widget_figures.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const build = process.argv[2] ?? "build";
// playwright-core comes from the build tree's copy of web/, where npm ci put it.
const require = createRequire(join(resolve(root, build), "web", "package.json"));
const { chromium } = require("playwright-core");
const TOKENS = 2000;

function startRuvo() {
  const child = spawn("python3", [join(root, "web", "e2e", "support", "serve.py"), "--setup"], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, RUVO_ROOT: root, RUVO_BIN: process.env.RUVO_BIN ?? resolve(root, build, "ruvo") },
  });
  return new Promise((done, fail) => {
    createInterface({ input: child.stdout }).once("line", (line) => done({ ...JSON.parse(line), child }));
    child.once("exit", (code) => fail(new Error(`serve.py ended with ${code}`)));
  });
}

async function call(ruvo, method, path, body) {
  const response = await fetch(ruvo.web + path, {
    method,
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${ruvo.token}` },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const reply = await response.json().catch(() => null);
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${JSON.stringify(reply)}`);
  return reply;
}

// Runs in the page before the console: the receipt time of every numbered
// token as the stream reader hands its bytes over, and the time each token's
// text first appears in the transcript.
function instrument() {
  const received = new Map();
  const shown = new Map();
  const decoder = new TextDecoder();
  let partial = "";
  const read = ReadableStreamDefaultReader.prototype.read;
  ReadableStreamDefaultReader.prototype.read = async function (...args) {
    const result = await read.apply(this, args);
    if (result.value instanceof Uint8Array) {
      const now = performance.now();
      partial += decoder.decode(result.value, { stream: true });
      const lines = partial.split("\n");
      partial = lines.pop() ?? "";
      for (const line of lines) {
        const match = /"message_chunk":"tok(\d+) "/.exec(line);
        if (match && !received.has(+match[1])) received.set(+match[1], now);
      }
    }
    return result;
  };
  let highest = -1;
  new MutationObserver(() => {
    const answers = document.querySelectorAll(".message.assistant .answer");
    const text = answers[answers.length - 1]?.textContent ?? "";
    const match = /tok(\d+)\s*$/.exec(text);
    if (!match) return;
    const now = performance.now();
    for (let n = highest + 1; n <= +match[1]; n++) shown.set(n, now);
    highest = Math.max(highest, +match[1]);
  }).observe(document, { subtree: true, childList: true, characterData: true });
  window.__bench = { received, shown };
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] ?? NaN;
}

async function main() {
  const ruvo = await startRuvo();
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  try {
    const provider = await call(ruvo, "POST", "/model_provider/", {
      name: "standin", api_type: "openai", base_url: ruvo.llm, api_key: "sk-test", enabled: true, models: [{ name: "m" }],
    });
    await call(ruvo, "POST", "/assistant/", {
      name: "Bench", type: "simple", enabled: true, answering_model: { provider_id: provider._id, name: "m" },
    });
    const pieces = Array.from({ length: TOKENS }, (_, i) => `tok${i} `);
    await fetch(`${ruvo.llm}/_standin/script`, { method: "DELETE" });
    await fetch(`${ruvo.llm}/_standin/script`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ rules: [{ reply: { content: pieces, delay_ms: 2 } }] }),
    });

    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const assets = [];
    page.on("requestfinished", async (request) => {
      const url = new URL(request.url());
      if (!/\.(js|css)$/.test(url.pathname)) return;
      const sizes = await request.sizes();
      const response = await request.response();
      const body = await response?.body().catch(() => null);
      assets.push({ path: url.pathname, encoded: sizes.responseBodySize, gzip: body ? gzipSync(body).length : 0 });
    });

    // 1. The first pages' JavaScript and CSS.
    await page.goto(`${ruvo.web}/#/login`, { waitUntil: "networkidle" });
    await page.getByLabel("Email").fill(ruvo.admin.email);
    await page.getByLabel("Password").fill(ruvo.admin.password);
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.waitForURL((url) => !url.hash.startsWith("#/login"));
    await page.waitForLoadState("networkidle");
    const encoded = assets.reduce((sum, a) => sum + a.encoded, 0);
    const gzip = assets.reduce((sum, a) => sum + a.gzip, 0);
    console.log(`first pages: ${assets.length} JS/CSS files, ${(encoded / 1024).toFixed(1)} KB transferred, ` +
      `${(gzip / 1024).toFixed(1)} KB gzip (target <= 250 KB gzip)`);

    // 2 and 3. A reply of 2,000 chunks.
    const chat = await context.newPage();
    await chat.addInitScript(instrument);
    await chat.goto(`${ruvo.web}/#/chat`);
    await chat.getByLabel("Assistant").selectOption({ label: "Bench" });
    await chat.getByLabel("Message", { exact: true }).fill("count for me");
    await chat.getByLabel("Message", { exact: true }).press("Enter");
    await chat.waitForFunction((n) => window.__bench.shown.has(n - 1), TOKENS, { timeout: 300_000, polling: 200 });
    const figures = await chat.evaluate(() => {
      const { received, shown } = window.__bench;
      const delays = [];
      for (const [n, at] of received) if (shown.has(n)) delays.push(shown.get(n) - at);
      const arrivals = [...received.values()];
      const first = Math.min(...arrivals);
      const last = Math.max(...arrivals);
      const rendered = Math.max(...shown.values());
      return { delays, received: received.size, stream: last - first, render: rendered - first };
    });
    console.log(`chunk to text: ${figures.delays.length} of ${figures.received} chunks measured, ` +
      `p50 ${percentile(figures.delays, 50).toFixed(1)} ms, p95 ${percentile(figures.delays, 95).toFixed(1)} ms (target p50 <= 16 ms)`);
    console.log(`whole reply: stream ${figures.stream.toFixed(0)} ms, rendered after ${figures.render.toFixed(0)} ms, ` +
      `ratio ${(figures.render / Math.max(1, figures.stream)).toFixed(3)} (target <= 1.1)`);

    // 4. The embeddable widgets.
    await widgetFigures(ruvo, browser, call);
  } finally {
    await browser.close();
    ruvo.child.stdin.end();
    await new Promise((done) => ruvo.child.once("exit", done));
  }
}

main().catch((error) => {
  console.error(`console_bench: ${error.message}`);
  process.exitCode = 0;
});
