// Model providers: LLM endpoints with their models.
import { recordRoutes } from "./admin_records";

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
