import type { Model, ModelProvider } from "../../../api/model_providers";
import { useI18n } from "../../../i18n";
import type { FormPartProps } from "../records/types";

const types = ["language", "embedding", "vision"] as const;

/** The provider's models, one row each. */
export function ModelsEditor({ record, onChange, errorFor }: FormPartProps<ModelProvider>) {
  const { t } = useI18n();
  const models = record.models ?? [];
  const error = errorFor("models");
  const set = (index: number, patch: Partial<Model>) =>
    onChange({ ...record, models: models.map((m, i) => (i === index ? { ...m, ...patch } : m)) });
  return (
    <fieldset className="models" aria-describedby={error ? "models-error" : undefined}>
      <legend>{t("admin.modelProviders.models")}</legend>
      {models.length === 0 && <p className="muted">{t("admin.modelProviders.noModels")}</p>}
      {models.map((model, index) => (
        <div className="model-row" key={index}>
          <label>
            {t("admin.modelProviders.modelName")}
            <input value={model.name} required onChange={(e) => set(index, { name: e.target.value })} />
          </label>
          <label>
            {t("admin.modelProviders.modelType")}
            <select value={model.type ?? ""} onChange={(e) => set(index, { type: e.target.value || undefined })}>
              <option value="">{t("admin.form.none")}</option>
              {types.map((type) => (
                <option key={type} value={type}>{t(`admin.modelProviders.type.${type}`)}</option>
              ))}
            </select>
          </label>
          <label className="inline">
            <input
              type="checkbox"
              checked={model.support_reasoning === true}
              onChange={(e) => set(index, { support_reasoning: e.target.checked || undefined })}
            />
            {t("admin.modelProviders.reasoning")}
          </label>
          <button type="button" className="ghost danger" onClick={() => onChange({ ...record, models: models.filter((_, i) => i !== index) })}>
            {t("admin.modelProviders.removeModel", { name: model.name || String(index + 1) })}
          </button>
        </div>
      ))}
      <button type="button" onClick={() => onChange({ ...record, models: [...models, { name: "", type: "language" }] })}>
        {t("admin.modelProviders.addModel")}
      </button>
      {error && <p id="models-error" className="field-error" role="alert">{error}</p>}
    </fieldset>
  );
}
