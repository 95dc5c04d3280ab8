import { describe, expect, it } from "vitest";
import { translate } from "../i18n";
import { permissionText, refusedKeys } from "./permissionText";

const en = (key: string, values?: Record<string, string | number>) => translate("en-US", key, values);
const zh = (key: string, values?: Record<string, string | number>) => translate("zh-CN", key, values);

describe("refusedKeys", () => {
  it.each([
    ["permission [[ruvo#datasource/search]] not allowed", ["ruvo#datasource/search"]],
    ["permission [[ruvo#datasource/search generic#security:user/read]] not allowed", ["ruvo#datasource/search", "generic#security:user/read"]],
    ["permission [ruvo#assistant/ask] not allowed", ["ruvo#assistant/ask"]],
    ["builtin connector cannot be deleted", []],
    ["permission [[]] not allowed", []],
  ])("%j names %j", (reason, keys) => {
    expect(refusedKeys(reason)).toEqual(keys);
  });
});

describe("permissionText", () => {
  it.each([
    [en, "ruvo#datasource/search", "Datasources: List and search"],
    [en, "generic#security:auth:api-token/create", "API tokens: Create"],
    [en, "ruvo#brand_new:thing/do_it", "brand new thing: do it"],
    [zh, "ruvo#datasource/search", "数据源：列出和搜索"],
  ])("reads a key in words", (t, key, text) => {
    expect(permissionText(t, key)).toBe(text);
  });
});
