import { describe, expect, it } from "vitest";
import { queryKeys } from "./queryKeys";

const startsWith = (key: readonly unknown[], prefix: readonly unknown[]) =>
  prefix.every((part, i) => Object.is(key[i], part));

// Invalidation matches on a key's start: a save that refreshes a section must
// reach every page of it.
describe("queryKeys", () => {
  it.each([
    ["a record's page under its type", queryKeys.admin.record("assistants", "a1"), queryKeys.admin.records("assistants")],
    ["a type's list under its type", queryKeys.admin.recordList("assistants"), queryKeys.admin.records("assistants")],
    ["the tokens under admin", queryKeys.admin.tokens, queryKeys.admin.all],
    ["a store kind under admin", queryKeys.admin.store("server"), queryKeys.admin.all],
    ["a reference search under its references", queryKeys.admin.referenceSearch("roles", "x"), queryKeys.admin.references("roles")],
    ["the raw text under its document", queryKeys.rawDocument("d1"), queryKeys.document("d1")],
  ])("%s", (_, key, prefix) => {
    expect(startsWith(key, prefix)).toBe(true);
  });

  it("keeps different records apart", () => {
    expect(startsWith(queryKeys.admin.record("assistants", "a1"), queryKeys.admin.record("assistants", "a2"))).toBe(false);
    expect(startsWith(queryKeys.admin.tokens, queryKeys.admin.records("assistants"))).toBe(false);
  });
});
