import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { ApiError } from "../../../api/client";
import { getServerSettings, updateServerSettings, type ServerSettings } from "../../../api/server_settings";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { AdminError } from "../records/AdminError";
import { FieldInput } from "../records/FieldInput";
import { setPath } from "../records/path";
import { fieldOfReason } from "../records/serverErrors";
import type { FieldSpec } from "../records/types";
import { queryKeys } from "../../../app/queryKeys";

const model = (use: "language_model" | "answering_model" | "embedding_model", type: string): FieldSpec[] => [
  {
    path: `default_model.${use}.provider_id`,
    label: `admin.settings.${use}Provider` as const,
    kind: "reference",
    reference: { to: "model_provider" },
    errorKeys: [use],
  },
  { path: `default_model.${use}.id`, label: `admin.settings.${use}Id` as const, kind: "model", model: { providerPath: `default_model.${use}.provider_id`, type } },
];

const fields: FieldSpec[] = [
  { path: "server.name", label: "admin.settings.name", kind: "text" },
  { path: "server.endpoint", label: "admin.settings.endpoint", kind: "url", hint: "admin.settings.endpointHint" },
  { path: "server.provider.icon", label: "admin.settings.logo", kind: "url", hint: "admin.settings.logoHint" },
  { path: "server.provider.description", label: "admin.settings.description", kind: "textarea" },
  { path: "search_settings.enabled", label: "admin.settings.searchEnabled", kind: "checkbox" },
  { path: "search_settings.integration", label: "admin.settings.searchIntegration", kind: "reference", reference: { to: "integration" } },
  ...model("language_model", "language"),
  ...model("answering_model", "language"),
  ...model("embedding_model", "embedding"),
  { path: "document_processing.llm_generation_language", label: "admin.settings.generationLanguage", kind: "text" },
];

const sections = ["server", "search_settings", "default_model", "document_processing"] as const;

/** The server's identity, appearance, search and default models. */
export function SettingsPage() {
  const { t } = useI18n();
  const settings = useQuery({ queryKey: queryKeys.admin.settings, queryFn: ({ signal }) => getServerSettings(signal), gcTime: 0 });
  if (settings.isPending) return <p role="status" className="loading">{t("common.loading")}</p>;
  if (settings.isError) {
    return (
      <div className="page admin-page">
        <h1>{t("admin.settings.title")}</h1>
        <AdminError error={settings.error} />
      </div>
    );
  }
  return <SettingsForm initial={settings.data} />;
}

function SettingsForm({ initial }: { initial: ServerSettings }) {
  const { t } = useI18n();
  const queryClient = useQueryClient();
  const [draft, setDraft] = useState<ServerSettings>(initial);
  const save = useMutation({
    // A section replaces the stored one, so each is sent whole, as read and edited.
    mutationFn: () => updateServerSettings(Object.fromEntries(sections.filter((s) => draft[s]).map((s) => [s, draft[s]]))),
    onSuccess: () => {
      void queryClient.invalidateQueries({ queryKey: queryKeys.providerInfo });
      void queryClient.invalidateQueries({ queryKey: queryKeys.appSettings });
    },
  });
  const reason = save.error instanceof ApiError ? save.error.reason : undefined;
  const errorPath = reason ? fieldOfReason(reason, fields) : null;
  const submit = (event: FormEvent) => {
    event.preventDefault();
    save.mutate();
  };
  return (
    <div className="page admin-page">
      <h1>{t("admin.settings.title")}</h1>
      <p className="muted">{t("admin.settings.intro")}</p>
      <form className="card record-form" onSubmit={submit} aria-label={t("admin.settings.title")}>
        {fields.map((field) => (
          <FieldInput
            key={field.path}
            field={field}
            record={draft as Record<string, unknown>}
            error={errorPath === field.path ? reason : undefined}
            onChange={(path, value) => setDraft((d) => setPath(d, path, value))}
          />
        ))}
        {save.isError && !errorPath && <ErrorMessage error={save.error} />}
        {save.isSuccess && <p role="status" className="saved">{t("admin.form.saved")}</p>}
        <button type="submit" className="primary" disabled={save.isPending}>{t("common.save")}</button>
      </form>
    </div>
  );
}
