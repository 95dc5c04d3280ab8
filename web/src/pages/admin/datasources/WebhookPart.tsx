import { useState } from "react";
import { webhookAddress, type DatasourceRecord } from "../../../api/datasource_admin";
import { useI18n } from "../../../i18n";
import { CopyField } from "../records/CopyField";
import { FieldInput } from "../records/FieldInput";
import { masked, setPath } from "../records/path";
import type { FieldSpec, FormPartProps } from "../records/types";
import { gitlabReviewPipeline, newWebhookSecret, pipelineChoiceOf, type PipelineChoice } from "./webhookSecret";

const secretField: FieldSpec = { path: "webhook.secret", label: "admin.webhook.secret", kind: "secret", required: true, hint: "admin.webhook.secretHint" };
const pipelineField: FieldSpec = { path: "enrichment_pipeline", label: "admin.webhook.definition", kind: "json", hint: "admin.webhook.definitionHint" };

/**
 * A datasource's webhook: the switch, the secret callers present (generated
 * here on request), the call an outside service must make, and the
 * enrichment pipeline that turns a call into a document.
 */
export function WebhookPart({ record, id, onChange, errorFor }: FormPartProps<DatasourceRecord>) {
  const { t } = useI18n();
  const [generated, setGenerated] = useState("");
  // The JSON box starts afresh when a choice replaces the definition.
  const [definitionKey, setDefinitionKey] = useState(0);
  const enabled = record.webhook?.enabled === true;
  const [choice, setChoice] = useState<PipelineChoice>(() => pipelineChoiceOf(record.enrichment_pipeline));
  const set = (path: string, value: unknown) => onChange(setPath(record, path, value));
  const secret = record.webhook?.secret;
  const shownSecret = generated && secret === generated ? generated : secret && secret !== masked ? secret : "";

  const choose = (next: PipelineChoice) => {
    setChoice(next);
    setDefinitionKey((k) => k + 1);
    // null, not absent: the server keeps a stored member that a body leaves out.
    if (next === "none") set("enrichment_pipeline", null);
    else if (next === "gitlab") set("enrichment_pipeline", structuredClone(gitlabReviewPipeline));
    else if (choice === "none") set("enrichment_pipeline", { name: "", processor: [] });
  };

  return (
    <fieldset>
      <legend>{t("admin.webhook.title")}</legend>
      <FieldInput
        field={{ path: "webhook.enabled", label: "admin.datasources.webhookEnabled", kind: "checkbox", hint: "admin.webhook.enabledHint" }}
        record={record as Record<string, unknown>}
        error={errorFor("webhook.enabled")}
        onChange={set}
      />
      {enabled && (
        <>
          <FieldInput field={secretField} record={record as Record<string, unknown>} error={errorFor("webhook.secret")} onChange={set} />
          <div className="row">
            <button
              type="button"
              onClick={() => {
                const next = newWebhookSecret();
                setGenerated(next);
                set("webhook.secret", next);
              }}
            >
              {t("admin.webhook.generate")}
            </button>
          </div>
          {shownSecret && (
            <div className="notice card">
              <p>{t("admin.webhook.copySecret")}</p>
              <CopyField label={t("admin.webhook.secretValue")} value={shownSecret} />
            </div>
          )}
          <section aria-labelledby="webhook-call">
            <h3 id="webhook-call">{t("admin.webhook.call")}</h3>
            {id ? (
              <>
                <p className="muted">{t("admin.webhook.callHint")}</p>
                <dl className="facts webhook-call">
                  <dt>{t("admin.webhook.method")}</dt>
                  <dd className="mono">POST</dd>
                </dl>
                <CopyField label={t("admin.webhook.url")} value={webhookAddress(window.location.origin, id)} />
                <CopyField label={t("admin.webhook.header")} value={`Authorization: Bearer ${shownSecret || t("admin.webhook.yourSecret")}`} />
                <p className="hint">{t("admin.webhook.gitlabHeader")}</p>
              </>
            ) : (
              <p className="muted">{t("admin.webhook.afterSave")}</p>
            )}
          </section>
          <div className="field">
            <label htmlFor="field-enrichment-choice">{t("admin.webhook.pipeline")}</label>
            <select id="field-enrichment-choice" value={choice} onChange={(e) => choose(e.target.value as PipelineChoice)} aria-describedby="enrichment-choice-hint">
              <option value="none">{t("admin.webhook.pipelines.none")}</option>
              <option value="gitlab">{t("admin.webhook.pipelines.gitlab")}</option>
              <option value="custom">{t("admin.webhook.pipelines.custom")}</option>
            </select>
            <span id="enrichment-choice-hint" className="hint">{t(`admin.webhook.pipelineHints.${choice}`)}</span>
          </div>
          {choice !== "none" && (
            <FieldInput key={definitionKey} field={pipelineField} record={record as Record<string, unknown>} error={errorFor("enrichment_pipeline")} onChange={set} />
          )}
        </>
      )}
    </fieldset>
  );
}
