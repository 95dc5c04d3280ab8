import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { useNavigate } from "react-router";
import { login } from "../api/account";
import { initializeDefaultModels, initializeSetup, type SetupDefaultModels } from "../api/settings";
import { ErrorMessage } from "../app/ErrorMessage";
import { ProviderTest } from "../app/ProviderTest";
import { useI18n, type Language } from "../i18n";
import { queryKeys } from "../app/queryKeys";

type ProviderKind = "openai" | "ollama" | "none";

interface ModelForm {
  kind: ProviderKind;
  baseUrl: string;
  apiKey: string;
  languageModel: string;
  embeddingModel: string;
}

const defaultBaseUrl: Record<ProviderKind, string> = {
  openai: "https://api.openai.com/v1",
  ollama: "http://127.0.0.1:11434",
  none: "",
};

const passwordSymbols = "~$!@#%^&*_+-=?()";

/** The user store's rule for a new password: 8 characters or more with an upper-case and a lower-case letter, a digit and a symbol. */
export function isSecurePassword(password: string): boolean {
  return (
    [...password].length > 7 &&
    /\p{Lu}/u.test(password) &&
    /\p{Ll}/u.test(password) &&
    /[0-9]/.test(password) &&
    [...password].some((c) => passwordSymbols.includes(c))
  );
}

/**
 * The default-model request of the setup's model step: the same new provider
 * for both models, which the server stores as one record.
 */
export function defaultModelsRequest(form: ModelForm, providerName: string): SetupDefaultModels | null {
  if (form.kind === "none" || !form.languageModel.trim()) return null;
  const provider = {
    name: providerName,
    base_url: form.baseUrl.trim(),
    api_type: form.kind,
    icon: `/assets/icons/llm/${form.kind}.svg`,
  };
  const request: SetupDefaultModels = {
    language_model: { model_provider: provider, model: { id: form.languageModel.trim() }, api_token: form.apiKey },
  };
  if (form.embeddingModel.trim()) {
    request.embedding_model = {
      model_provider: provider,
      model: { id: form.embeddingModel.trim() },
      api_token: form.apiKey,
    };
  }
  return request;
}

/**
 * The first-run guide: the administrator and the language (created and
 * signed in at "Next", so that the provider can be tried through the server),
 * then the model provider and default models.
 */
export function SetupPage() {
  const { t, language, setLanguage } = useI18n();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const [step, setStep] = useState<1 | 2>(1);
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [models, setModels] = useState<ModelForm>({
    kind: "openai",
    baseUrl: defaultBaseUrl.openai,
    apiKey: "",
    languageModel: "",
    embeddingModel: "",
  });
  const [mismatch, setMismatch] = useState(false);
  const [weak, setWeak] = useState(false);

  const createAdmin = useMutation({
    mutationFn: async () => {
      await initializeSetup({ name: name.trim(), email: email.trim(), password, language });
      await login(email.trim(), password);
    },
    onSuccess: () => setStep(2),
  });
  const finish = useMutation({
    mutationFn: async () => {
      const request = defaultModelsRequest(models, t(`setup.provider.${models.kind}`));
      if (request) await initializeDefaultModels(request);
    },
    onSuccess: async () => {
      await queryClient.invalidateQueries({ queryKey: queryKeys.appSettings });
      await queryClient.invalidateQueries({ queryKey: queryKeys.profile });
      navigate("/", { replace: true });
    },
  });

  const toModels = (event: FormEvent) => {
    event.preventDefault();
    const secure = isSecurePassword(password);
    setWeak(!secure);
    setMismatch(secure && password !== confirm);
    if (secure && password === confirm) createAdmin.mutate();
  };
  const submit = (event: FormEvent) => {
    event.preventDefault();
    finish.mutate();
  };
  const update = (patch: Partial<ModelForm>) => setModels((current) => ({ ...current, ...patch }));

  return (
    <main className="page auth-page">
      <div className="card setup-card">
        <h1>{t("setup.title")}</h1>
        <ol className="steps" aria-label={t("setup.progress")}>
          <li aria-current={step === 1 ? "step" : undefined}>{t("setup.stepAdmin")}</li>
          <li aria-current={step === 2 ? "step" : undefined}>{t("setup.stepModels")}</li>
        </ol>
        {step === 1 ? (
          <form onSubmit={toModels} aria-label={t("setup.stepAdmin")}>
            <p className="muted">{t("setup.adminIntro")}</p>
            <label>
              {t("setup.name")}
              <input autoComplete="name" required value={name} onChange={(e) => setName(e.target.value)} />
            </label>
            <label>
              {t("setup.email")}
              <input type="email" autoComplete="username" required value={email} onChange={(e) => setEmail(e.target.value)} />
            </label>
            <label>
              {t("setup.password")}
              <input
                type="password"
                autoComplete="new-password"
                required
                minLength={8}
                value={password}
                aria-invalid={weak}
                aria-describedby="setup-password-rule"
                onChange={(e) => setPassword(e.target.value)}
              />
            </label>
            <p id="setup-password-rule" className="muted setup-hint">{t("setup.passwordRule")}</p>
            {weak && (
              <p role="alert" className="error">
                {t("setup.passwordWeak")}
              </p>
            )}
            <label>
              {t("setup.confirm")}
              <input
                type="password"
                autoComplete="new-password"
                required
                value={confirm}
                aria-invalid={mismatch}
                aria-describedby={mismatch ? "setup-mismatch" : undefined}
                onChange={(e) => setConfirm(e.target.value)}
              />
            </label>
            {mismatch && (
              <p id="setup-mismatch" role="alert" className="error">
                {t("setup.mismatch")}
              </p>
            )}
            <label>
              {t("setup.language")}
              <select value={language} onChange={(e) => setLanguage(e.target.value as Language)}>
                <option value="en-US">English</option>
                <option value="zh-CN">中文</option>
              </select>
            </label>
            <ErrorMessage error={createAdmin.error} />
            <button type="submit" className="primary" disabled={createAdmin.isPending}>
              {createAdmin.isPending ? t("setup.creatingAdmin") : t("setup.next")}
            </button>
          </form>
        ) : (
          <form onSubmit={submit} aria-label={t("setup.stepModels")}>
            <p role="status">{t("setup.adminCreated", { email: email.trim() })}</p>
            <p className="muted">{t("setup.modelsIntro")}</p>
            <fieldset>
              <legend>{t("setup.providerKind")}</legend>
              {(["openai", "ollama", "none"] as const).map((kind) => (
                <label key={kind} className="inline">
                  <input
                    type="radio"
                    name="provider-kind"
                    value={kind}
                    checked={models.kind === kind}
                    onChange={() => update({ kind, baseUrl: defaultBaseUrl[kind] })}
                  />
                  {t(`setup.provider.${kind}`)}
                </label>
              ))}
            </fieldset>
            {models.kind !== "none" && (
              <>
                <label>
                  {t("setup.baseUrl")}
                  <input type="url" required value={models.baseUrl} onChange={(e) => update({ baseUrl: e.target.value })} />
                </label>
                {models.kind === "openai" && (
                  <label>
                    {t("setup.apiKey")}
                    <input type="password" autoComplete="off" value={models.apiKey} onChange={(e) => update({ apiKey: e.target.value })} />
                  </label>
                )}
                <label>
                  {t("setup.languageModel")}
                  <input required value={models.languageModel} onChange={(e) => update({ languageModel: e.target.value })} />
                </label>
                <label>
                  {t("setup.embeddingModel")}
                  <input value={models.embeddingModel} onChange={(e) => update({ embeddingModel: e.target.value })} />
                </label>
                <ProviderTest
                  provider={{ api_type: models.kind, base_url: models.baseUrl.trim(), api_key: models.apiKey, model: models.languageModel.trim() }}
                />
              </>
            )}
            <ErrorMessage error={finish.error} />
            <div className="row">
              <button type="submit" className="primary" disabled={finish.isPending}>
                {finish.isPending ? t("setup.finishing") : t("setup.finish")}
              </button>
            </div>
          </form>
        )}
      </div>
    </main>
  );
}
