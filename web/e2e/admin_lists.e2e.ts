// The list pages of the management console's records and datasources, in
// both themes, read by axe (the people pages' lists are with their forms).
import { afterAll, beforeAll, describe, it } from "vitest";
import { closeAdmin, openAdmin, reviewList, type AdminSession } from "./support/admin";

let session: AdminSession;

beforeAll(async () => {
  session = await openAdmin();
});
afterAll(() => closeAdmin(session));

describe("the list pages", () => {
  it("pass axe on every list of records and datasources, in both themes", async () => {
    const lists = [
      ["datasources", "Datasources"], ["connectors", "Connectors"], ["assistants", "Assistants"],
      ["model-providers", "Model providers"], ["mcp-servers", "MCP servers"], ["integrations", "Integrations"],
    ] as const;
    for (const [key, title] of lists) await reviewList(session, key, title);
  }, 900_000);
});
