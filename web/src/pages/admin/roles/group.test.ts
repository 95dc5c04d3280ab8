import { describe, expect, it } from "vitest";
import { groupPermissions } from "./group";

const item = (id: string) => {
  const [category = "", rest = ""] = id.split("#");
  const slash = rest.lastIndexOf("/");
  return { id, category, resource: rest.slice(0, slash), action: rest.slice(slash + 1) };
};

describe("groupPermissions", () => {
  it("groups by resource, sorted, keeping resources with colons whole and merging a resource's categories", () => {
    const groups = groupPermissions(
      ["ruvo#datasource/read", "generic#security:auth:api-token/create", "ruvo#assistant/search", "ruvo#datasource/create", "generic#datasource/read"].map(item),
    );
    expect(groups.map((g) => [g.resource, g.items.map((i) => i.id)])).toEqual([
      ["assistant", ["ruvo#assistant/search"]],
      ["datasource", ["ruvo#datasource/create", "generic#datasource/read", "ruvo#datasource/read"]],
      ["security:auth:api-token", ["generic#security:auth:api-token/create"]],
    ]);
  });
});
