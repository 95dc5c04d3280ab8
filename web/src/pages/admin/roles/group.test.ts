import { describe, expect, it } from "vitest";
import { groupPermissions } from "./group";

const item = (id: string) => {
  const [category = "", rest = ""] = id.split("#");
  const slash = rest.lastIndexOf("/");
  return { id, category, resource: rest.slice(0, slash), action: rest.slice(slash + 1) };
};

describe("groupPermissions", () => {
  it("groups by category and resource, sorted, keeping resources with colons whole", () => {
    const groups = groupPermissions(
      ["ruvo#datasource/read", "generic#security:auth:api-token/create", "ruvo#assistant/search", "ruvo#datasource/create"].map(item),
    );
    expect(groups.map((g) => g.category)).toEqual(["generic", "ruvo"]);
    expect(groups[0]?.resources[0]?.resource).toBe("security:auth:api-token");
    expect(groups[1]?.resources.map((r) => [r.resource, r.items.map((i) => i.action)])).toEqual([
      ["assistant", ["search"]],
      ["datasource", ["create", "read"]],
    ]);
  });
});
