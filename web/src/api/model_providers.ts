// Model providers: LLM endpoints with their models.
import { recordRoutes } from "./admin_records";
import { post } from "./client";

export interface Model {
  name: string;
  type?: string;
  support_reasoning?: boolean;
}
export interface ModelProvider {
  id?: string;
  name?: string;
  description?: string;
  icon?: string;
  api_type?: string;
  base_url?: string;
  api_key?: string;
  website?: string;
  enabled?: boolean;
  builtin?: boolean;
  models?: Model[];
}

/** /model_provider/ — search hits carry no api_key; a read shows it as "***". */
export const modelProviderRoutes = recordRoutes<ModelProvider>("/model_provider/");

/** What POST /model_provider/_test tries: a stored provider (`id`) or one not saved yet. */
export interface ProviderTestRequest {
  id?: string;
  api_type?: string;
  base_url?: string;
  /** Empty with an `id`: the stored key is used. */
  api_key?: string;
  model: string;
}
export interface ProviderTestResult {
  ok: boolean;
  model: string;
  reply: string;
}

/** POST /model_provider/_test: a one-token completion through the server; a failure is an ApiError (502). */
export const testModelProvider = (body: ProviderTestRequest) =>
  post<ProviderTestResult>("/model_provider/_test", body);
