import { describe, expect, it } from "vitest";
import type { ModelProvider } from "../../../api/model_providers";
import { providerTestRequest } from "./providerTestRequest";

const models = [{ name: "embed", type: "embedding" }, { name: " chat ", type: "language" }, { name: "other" }];

describe("providerTestRequest", () => {
  it.each<[string, ModelProvider, string | undefined, object]>([
    ["a new provider sends its typed key and first language model", { api_type: "openai", base_url: " http://llm/v1 ", api_key: "sk-1", models }, undefined,
      { api_type: "openai", base_url: "http://llm/v1", api_key: "sk-1", model: "chat" }],
    ["a stored provider leaves its kept key to the server", { api_type: "openai", base_url: "http://llm/v1", api_key: "***", models }, "p1",
      { id: "p1", api_type: "openai", base_url: "http://llm/v1", model: "chat" }],
    ["a model without a type counts as a language model", { api_type: "ollama", models: [{ name: "" }, { name: "llama" }] }, "p2",
      { id: "p2", api_type: "ollama", base_url: "", model: "llama" }],
    ["no language model leaves nothing to try", { api_type: "openai", models: [{ name: "embed", type: "embedding" }] }, undefined,
      { api_type: "openai", base_url: "", model: "" }],
  ])("%s", (_, provider, id, request) => {
    expect(providerTestRequest(provider, id)).toEqual(request);
  });
});
