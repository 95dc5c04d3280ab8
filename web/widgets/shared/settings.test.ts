import { describe, expect, it } from "vitest";
import type { WidgetSettings } from "../../src/api/widget";
import { chatSwitchesOf } from "./settings";

describe("a widget's chat switches", () => {
  const withDatasources = (datasource?: string[]): WidgetSettings => ({ enabled_module: { search: { enabled: true, datasource } } });
  it.each([
    ["no list: whatever the guest may read", withDatasources(undefined), { search: true, datasource: undefined }],
    ["an empty list", withDatasources([]), { search: true, datasource: undefined }],
    ["every datasource", withDatasources(["a", "*"]), { search: true, datasource: undefined }],
    ["the integration's datasources", withDatasources(["a", "", "b"]), { search: true, datasource: "a,b" }],
    ["no search module at all", {}, { search: true, datasource: undefined }],
  ])("%s", (_name, settings, want) => {
    expect(chatSwitchesOf(settings)).toEqual(want);
  });
});
