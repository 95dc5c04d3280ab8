import { get, post, type Acknowledgement } from "./client";

export interface OAuthProviderInfo {
  name?: string;
  description?: string;
  icon?: string;
  type?: string;
  url: string;
}
/** GET /setting/application: what the console needs before anyone signs in. */
export interface ApplicationSettings {
  setup_required?: boolean;
  security?: { managed?: boolean; auth?: { native?: boolean; oauth?: Record<string, OAuthProviderInfo> } };
  search_settings?: Record<string, unknown>;
  [key: string]: unknown;
}
export interface ProviderInfo {
  name?: string;
  endpoint?: string;
  version?: { number?: string };
  health?: { status?: string };
  stats?: { assistant_count?: number };
  /** Who runs the server; `icon` is the logo set in the settings. */
  provider?: { name?: string; icon?: string };
  [key: string]: unknown;
}
export interface SetupRequest {
  name: string;
  email: string;
  password: string;
  language: string;
}
export interface SetupModelProvider {
  id?: string;
  name?: string;
  description?: string;
  icon?: string;
  base_url?: string;
  api_type?: string;
}
export interface SetupModelConfig {
  model_provider: SetupModelProvider;
  model_id?: string;
  model?: { id: string; support_reasoning?: boolean };
  api_token?: string;
}
export interface SetupDefaultModels {
  language_model?: SetupModelConfig;
  vision_model?: SetupModelConfig;
  embedding_model?: SetupModelConfig;
}

export const getApplicationSettings = () => get<ApplicationSettings>("/setting/application");
export const getProviderInfo = () => get<ProviderInfo>("/provider/_info");
export const initializeSetup = (body: SetupRequest) => post<Acknowledgement>("/setup/_initialize", body);
export const initializeDefaultModels = (body: SetupDefaultModels) =>
  post<Acknowledgement>("/setup/_initialize/default_model", body);
