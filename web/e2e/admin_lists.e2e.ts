// Every list page of the management console, in both themes, read by axe.
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, it } from "vitest";
import { reviewSignedIn } from "./support/browser";
import { closeAdmin, openAdmin, type AdminSession } from "./support/admin";
import type { RuvoInstance } from "./support/ruvo";

let ruvo: RuvoInstance;
let browser: Browser;
let session: AdminSession;

beforeAll(async () => {
  session = await openAdmin();
  ({ ruvo, browser } = session);
});
afterAll(() => closeAdmin(session));

describe("the list pages", () => {
  it("pass axe on every list, in both themes and the users on a phone too", async () => {
    const lists = [
      ["datasources", "Datasources"], ["connectors", "Connectors"], ["assistants", "Assistants"],
      ["model-providers", "Model providers"], ["mcp-servers", "MCP servers"], ["integrations", "Integrations"],
      ["users", "Users"], ["roles", "Roles"],
    ] as const;
    for (const [key, title] of lists) {
      await reviewSignedIn(browser, ruvo, `admin-${key}-list`, `/admin/${key}`, async (p) => {
        await p.getByRole("heading", { name: title, level: 1 }).waitFor();
        await p.getByRole("table").or(p.locator(".empty")).first().waitFor();
      }, key === "users" ? ["desktop", "phone"] : ["desktop"]);
    }
  }, 900_000);
});
