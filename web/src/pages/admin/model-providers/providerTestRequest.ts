import type { ModelProvider, ProviderTestRequest } from "../../../api/model_providers";
import { masked } from "../records/path";

/**
 * What the form's "Test" tries: the provider as it stands in the form, with
 * its first language model. A kept key ("***") is left out, so that the
 * server takes the stored one of the saved provider `id`.
 */
export function providerTestRequest(provider: ModelProvider, id: string | undefined): ProviderTestRequest {
  const model = (provider.models ?? []).find((m) => (m.type ?? "language") === "language" && m.name.trim() !== "");
  const key = provider.api_key;
  return {
    ...(id ? { id } : {}),
    api_type: provider.api_type,
    base_url: provider.base_url?.trim() ?? "",
    ...(key && key !== masked ? { api_key: key } : {}),
    model: model?.name.trim() ?? "",
  };
}
