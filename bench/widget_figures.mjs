// The widgets' part of the console benchmark: each widget's JavaScript and
// CSS as the server sends them, gzipped, and the time from a keystroke in the
// search box to its first results on a host page of another origin, as the
// integration's guest against the stand-in engine. Printed, never asserted.
import { createServer } from "node:http";
import { gzipSync } from "node:zlib";

const ROUNDS = 40;
const LETTERS = "abcdefghijklmnopqrstuvwxyz";

async function enginePut(ruvo, index, id, source) {
  const response = await fetch(`${ruvo.engine}/ruvo_${index}-v2/_doc/${id}?refresh=true`, {
    method: "PUT",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ ...source, id }),
  });
  if (!response.ok) throw new Error(`engine put ${index}/${id}: ${response.status}`);
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] ?? NaN;
}

// In the page: the time from a printable key's keydown in the widget to the
// first result option in its shadow root.
function instrument() {
  const root = document.querySelector("[data-ruvo-widget]").shadowRoot;
  let started = 0;
  window.__latencies = [];
  root.addEventListener("keydown", (e) => { if (e.key.length === 1) started = performance.now(); }, true);
  new MutationObserver(() => {
    if (started && root.querySelector(".option.result")) {
      window.__latencies.push(performance.now() - started);
      started = 0;
    }
  }).observe(root, { subtree: true, childList: true });
}

/** `call(ruvo, method, path, body)`: the benchmark's administrator call, the decoded reply or a throw. */
export async function widgetFigures(ruvo, browser, call) {
  for (const name of ["searchbox", "fullscreen"]) {
    let total = 0;
    for (const file of ["index.js", "index.css"]) {
      const response = await fetch(`${ruvo.web}/widgets/${name}/${file}`);
      total += gzipSync(Buffer.from(await response.arrayBuffer()), { level: 9 }).length;
    }
    console.log(`widget ${name}: JS+CSS ${(total / 1024).toFixed(1)} KB gzip (target <= 60 KB)`);
  }

  const host = createServer((req, res) => res.writeHead(200, { "Content-Type": "text/html" }).end(host.html));
  await new Promise((done) => host.listen(0, "127.0.0.1", done));
  const origin = `http://127.0.0.1:${host.address().port}`;
  try {
    const guest = await call(ruvo, "POST", "/security/user/", { name: "Bench guest", email: "bench-guest@example.com", roles: ["widget"] });
    await enginePut(ruvo, "datasource", "bench-ds", {
      name: "Bench", type: "connector", enabled: true, connector: { id: "local_fs", config: {} }, _system: { owner_id: guest.id },
    });
    for (let i = 0; i < 200; i++) {
      const word = LETTERS[i % 26];
      await enginePut(ruvo, "document", `bench-doc-${i}`, {
        title: `${word}${word}ble report ${i}`, summary: `Summary of report ${i}`, url: `${origin}/doc/${i}`,
        source: { id: "bench-ds", type: "connector", name: "Bench" }, _system: { owner_id: guest.id },
      });
    }
    const integration = await call(ruvo, "POST", "/integration/", {
      name: "Bench box", type: "searchbox", enabled: true, guest: { enabled: true, run_as: guest.id },
      cors: { enabled: true, allowed_origins: [origin] }, enabled_module: { search: { enabled: true, datasource: ["bench-ds"] } },
    });
    host.html = `<!doctype html><title>host</title><script src="${ruvo.web}/integration/${integration._id}/widget"></script>`;

    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(origin);
    const box = page.getByRole("combobox", { name: "Search" });
    await box.waitFor();
    await page.evaluate(instrument);
    for (let i = 0; i < ROUNDS; i++) {
      await box.press(LETTERS[i % 26]);
      await page.waitForFunction((n) => window.__latencies.length > n, i, { timeout: 10_000 });
      await box.press("Escape");
      await box.press("Escape");
    }
    const latencies = await page.evaluate(() => window.__latencies);
    console.log(`widget keystroke to first results: ${latencies.length} keystrokes, p50 ${percentile(latencies, 50).toFixed(1)} ms, ` +
      `p95 ${percentile(latencies, 95).toFixed(1)} ms (target p50 <= 150 ms)`);
    await context.close();
  } finally {
    await new Promise((done) => host.close(done));
  }
}
