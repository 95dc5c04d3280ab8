// The console under its page policy: every page renders without a single
// content-policy violation, its own JSON writes go through, a page of a
// neighbouring origin can neither frame it nor write with its cookie.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser, openPage, screenshot, signIn, signedInPage } from "./support/browser";
import { startRuvo, type RuvoInstance } from "./support/ruvo";

let ruvo: RuvoInstance;
let browser: Browser;
let neighbour: Server;
let neighbourUrl = "";

/** Records every content-policy violation of the page's documents in `window.__violations`. */
async function collectViolations(page: Page) {
  await page.addInitScript(() => {
    const seen: string[] = [];
    (window as unknown as { __violations: string[] }).__violations = seen;
    document.addEventListener("securitypolicyviolation", (e) => {
      seen.push(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
}

const violations = (page: Page) => page.evaluate(() => (window as unknown as { __violations: string[] }).__violations);

beforeAll(async () => {
  ruvo = await startRuvo({ setup: true });
  browser = await launchBrowser();
  // A page on another port of the same host: same site, another origin.
  neighbour = createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    if (req.url === "/frame") {
      res.end(`<!doctype html><title>n</title><iframe id="f" src="${ruvo.web}/#/search"></iframe>`);
      return;
    }
    res.end("<!doctype html><title>n</title><p>neighbour</p>");
  });
  await new Promise<void>((done) => neighbour.listen(0, "127.0.0.1", done));
  neighbourUrl = `http://127.0.0.1:${(neighbour.address() as AddressInfo).port}`;
});
afterAll(async () => {
  await browser?.close();
  await ruvo?.stop();
  neighbour?.close();
});

describe("the console's page policy", () => {
  it("renders every page without a policy violation", async () => {
    const page = await openPage(browser);
    await collectViolations(page);
    await signIn(page, ruvo, "/search");
    const routes = ["/search", "/chat", "/account", "/admin", "/admin/tokens", "/admin/settings"];
    for (const route of routes) {
      await page.goto(`${ruvo.web}/#${route}`);
      await page.waitForLoadState("networkidle");
      await page.getByRole("main").waitFor();
      await screenshot(page, `policy${route.replaceAll("/", "-")}`);
      expect(await violations(page), route).toEqual([]);
    }
    // The policy is in force: what it forbids is refused and reported.
    await page.evaluate(() => {
      const marked = document.createElement("div");
      marked.setAttribute("style", "color: red");
      document.body.append(marked);
    });
    await expect.poll(async () => (await violations(page)).length).toBeGreaterThan(0);
    await page.context().close();
  });

  it("lets the console write JSON with its own cookie, and no neighbouring page", async () => {
    const page = await signedInPage(browser, ruvo, "/search");
    const own = await page.evaluate(async () => {
      const r = await fetch("/security/role/", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ name: "from-console", grants: { permissions: ["ruvo#document/read"] } }),
        credentials: "same-origin",
      });
      return r.status;
    });
    expect(own).toBe(200);

    // The neighbour shares the browser's cookie jar, so its requests carry the session.
    const other = await page.context().newPage();
    await other.goto(neighbourUrl);
    const forged = await other.evaluate(async (web) => {
      const r = await fetch(`${web}/security/role/`, {
        method: "POST",
        mode: "no-cors",
        headers: { "Content-Type": "text/plain" },
        body: JSON.stringify({ name: "forged", grants: { permissions: ["ruvo#document/read"] } }),
        credentials: "include",
      });
      return r.type;
    }, ruvo.web);
    expect(forged).toBe("opaque");
    const roles = await ruvo.call<{ hits: { hits: { _source: { name: string } }[] } }>("GET", "/security/role/_search");
    const names = roles.body.hits.hits.map((h) => h._source.name);
    expect(names).toContain("from-console");
    expect(names).not.toContain("forged");
    await page.context().close();
  });

  it("cannot be framed by another origin", async () => {
    const page = await signedInPage(browser, ruvo, "/search");
    await page.goto(`${neighbourUrl}/frame`);
    const frame = page.frameLocator("#f");
    await expect.poll(async () => frame.getByRole("main").count(), { timeout: 3000 }).toBe(0);
    await page.context().close();
  });
});
