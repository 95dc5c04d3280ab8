import { createElement } from "react";
import { modelProviderRoutes, type ModelProvider } from "../../../api/model_providers";
import { Label, Short } from "../records/cells";
import { descriptionField, enabledColumn, enabledField, nameField } from "../records/common";
import type { RecordType } from "../records/types";
import { ProviderFormPart } from "./ProviderFormPart";

export const modelProviderType: RecordType<ModelProvider> = {
  key: "model-providers",
  title: "admin.modelProviders.title",
  many: "admin.modelProviders.many",
  singular: "admin.modelProviders.singular",
  intro: "admin.modelProviders.intro",
  permission: "ruvo#model_provider/create",
  routes: modelProviderRoutes,
  nameOf: (p) => p.name ?? "",
  blank: () => ({ name: "", api_type: "openai", enabled: true, models: [] }),
  columns: [
    { label: "admin.fields.apiType", render: (p) => createElement(Label, { labels: "admin.modelProviders.api", value: p.api_type }) },
    { label: "admin.fields.baseUrl", render: (p) => createElement(Short, { text: p.base_url }) },
    enabledColumn,
  ],
  fields: [
    nameField,
    descriptionField,
    {
      path: "api_type",
      label: "admin.fields.apiType",
      kind: "select",
      options: [
        { value: "openai", label: "admin.modelProviders.api.openai" },
        { value: "ollama", label: "admin.modelProviders.api.ollama" },
      ],
    },
    { path: "base_url", label: "admin.fields.baseUrl", kind: "url" },
    { path: "api_key", label: "admin.fields.apiKey", kind: "secret" },
    { path: "website", label: "admin.fields.website", kind: "url" },
    enabledField,
    // The models are edited by ModelsEditor (in ProviderFormPart); listed here so their messages land beside it.
    { path: "models", label: "admin.modelProviders.models", kind: "json", errorKeys: ["model", "support_reasoning"], when: () => false },
  ],
  FormPart: ProviderFormPart,
  canDelete: (p) => !p.builtin,
};
