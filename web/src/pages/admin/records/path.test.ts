import { describe, expect, it } from "vitest";
import { getPath, isSecretKey, setPath } from "./path";
import { fieldOfReason } from "./serverErrors";

describe("setPath", () => {
  it("sets a nested member on a copy, sharing what it does not touch", () => {
    const record = { name: "n", connector: { id: "c", config: { paths: ["/a"], host: "h" } }, sync: { enabled: true } };
    const next = setPath(record, "connector.config.paths", ["/b"]);
    expect(next.connector.config).toEqual({ paths: ["/b"], host: "h" });
    expect(record.connector.config.paths).toEqual(["/a"]);
    expect(next.sync).toBe(record.sync);
    expect(getPath(next, "connector.config.host")).toBe("h");
  });

  it("makes the objects on the way when they are missing or not objects", () => {
    expect(setPath({ a: "text" } as Record<string, unknown>, "a.b.c", 1)).toEqual({ a: { b: { c: 1 } } });
    expect(getPath({ a: 1 }, "a.b")).toBeUndefined();
  });
});

describe("isSecretKey", () => {
  it.each([
    ["api_key", true],
    ["client_secret", true],
    ["secret_access_key", true],
    ["password", true],
    ["refresh_token", true],
    ["max_tokens", true],
    ["endpoint", false],
    ["bucket", false],
  ])("%s → %s", (key, secret) => expect(isSecretKey(key)).toBe(secret));
});

describe("fieldOfReason", () => {
  const fields = [
    { path: "name" },
    { path: "models", errorKeys: ["support_reasoning"] },
    { path: "default_model.answering_model" },
    { path: "document_processing.llm_generation_language" },
  ];
  it.each([
    ['answering_model: model "e" must be a language model, got "embedding"', "default_model.answering_model"],
    ['model "m": support_reasoning is only valid for language models', "models"],
    ['invalid llm_generation_language "x_y!"', "document_processing.llm_generation_language"],
    ["name is required", "name"],
    ["failed to update, object was not found", null],
    // a word that only contains a field's name does not name it
    ["rename failed", null],
  ])("%s", (reason, path) => expect(fieldOfReason(reason, fields)).toBe(path));
});
