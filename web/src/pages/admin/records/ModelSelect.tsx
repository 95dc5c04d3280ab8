import { useQuery } from "@tanstack/react-query";
import { modelProviderRoutes } from "../../../api/model_providers";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { queryKeys } from "../../../app/queryKeys";

interface Props {
  id: string;
  providerId: string;
  /** Only models of this type ("language", "embedding") are offered; untyped ones always are. */
  modelType?: string;
  value: string;
  required?: boolean;
  describedBy?: string;
  invalid: boolean;
  onChange: (value: string | undefined) => void;
}

/** The models the chosen provider declares, as a select; a stored name it no longer lists stays offered. */
export function ModelSelect({ id, providerId, modelType, value, required, describedBy, invalid, onChange }: Props) {
  const { t } = useI18n();
  const provider = useQuery({
    queryKey: queryKeys.admin.record("model-providers", providerId),
    queryFn: ({ signal }) => modelProviderRoutes.get(providerId, signal),
    enabled: providerId !== "",
    staleTime: 30_000,
  });
  const models = (provider.data?._source?.models ?? [])
    .filter((m) => m.name && (!modelType || !m.type || m.type === modelType))
    .map((m) => m.name);
  const names = value && !models.includes(value) ? [value, ...models] : models;
  return (
    <>
      <select
        id={id}
        value={value}
        required={required}
        disabled={providerId === ""}
        aria-invalid={invalid}
        aria-describedby={describedBy}
        onChange={(e) => onChange(e.target.value || undefined)}
      >
        <option value="">{providerId === "" ? t("admin.picker.providerFirst") : t("admin.picker.chooseModel")}</option>
        {names.map((name) => <option key={name} value={name}>{name}</option>)}
      </select>
      {provider.isSuccess && models.length === 0 && <span className="hint">{t("admin.picker.noModels")}</span>}
      <ErrorMessage error={provider.error} />
    </>
  );
}
