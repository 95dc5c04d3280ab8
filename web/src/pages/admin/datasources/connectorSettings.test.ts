import { describe, expect, it } from "vitest";
import { settingsFields } from "./connectorSettings";

const connector = (fields: unknown) => ({ id: "c", config: { fields } });

describe("settingsFields", () => {
  it("turns each declared field into a control of its type, sensitive ones write-only", () => {
    const fields = settingsFields("github", connector([
      { name: "token", type: "password", label: "Access token", required: true, sensitive: true },
      { name: "owner", type: "text", label: "Owner", required: true },
      { name: "repos", type: "list", label: "Repositories" },
      { name: "index_issues", type: "bool", label: "Issues" },
      { name: "page_size", type: "number", label: "Page size" },
      { name: "sql", type: "textarea", label: "Query" },
      { name: "uri", type: "text", label: "URI", sensitive: true },
      { name: "odd", type: "something-new" },
    ]));
    expect(fields?.map((f) => [f.path, f.kind, f.label, f.required])).toEqual([
      ["connector.config.token", "secret", "Access token", true],
      ["connector.config.owner", "text", "Owner", true],
      ["connector.config.repos", "list", "Repositories", false],
      ["connector.config.index_issues", "checkbox", "Issues", false],
      ["connector.config.page_size", "number", "Page size", false],
      ["connector.config.sql", "textarea", "Query", false],
      ["connector.config.uri", "secret", "URI", false],
      ["connector.config.odd", "text", "odd", false],
    ]);
    expect(fields?.every((f) => f.literal)).toBe(true);
  });

  it("adds help and the settings a kind reads without declaring them", () => {
    const local = settingsFields("local_fs", connector([{ name: "paths", type: "list", label: "Folders", required: true }]));
    expect(local?.[0]?.hint).toBe("admin.connectorFields.pathsHint");
    const sql = settingsFields("postgresql", connector([{ name: "connection_uri", type: "password", sensitive: true }]));
    expect(sql?.map((f) => [f.path, f.kind])).toEqual([
      ["connector.config.connection_uri", "secret"],
      ["connector.config.pagination", "checkbox"],
    ]);
  });

  it.each([[undefined], ["not a list"], [{ name: "x" }]])("gives no form for a connector without a field list (%j)", (fields) => {
    expect(settingsFields("custom", connector(fields))).toBeNull();
    expect(settingsFields("custom", { id: "c" })).toBeNull();
  });

  it("skips declared entries without a name", () => {
    expect(settingsFields("x", connector([null, { type: "text" }, { name: "" }, { name: "ok" }]))?.map((f) => f.path)).toEqual(["connector.config.ok"]);
  });
});
