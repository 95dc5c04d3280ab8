import { useQuery } from "@tanstack/react-query";
import { listConnectors, type ConnectorRecord } from "../../../api/connectors";
import type { DatasourceRecord } from "../../../api/datasource_admin";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { FieldInput } from "../records/FieldInput";
import { setPath } from "../records/path";
import type { FieldSpec, FormPartProps } from "../records/types";
import { OAuthConnect } from "./OAuthConnect";
import { declaredFieldsOf, oauthKinds, settingsFields } from "./connectorSettings";
import { TestConnection, testableKinds } from "./TestConnection";
import { queryKeys } from "../../../app/queryKeys";

function kindOf(connector: ConnectorRecord | undefined): string {
  return connector?.processor?.name || connector?.id || "";
}

const fallback: FieldSpec = {
  path: "connector.config",
  label: "admin.datasources.settingsJson",
  kind: "json",
  hint: "admin.datasources.settingsJsonHint",
};

/** The connector picker and the settings form of the chosen connector. */
export function ConnectorPart({ record, id, onChange, errorFor }: FormPartProps<DatasourceRecord>) {
  const { t } = useI18n();
  const connectors = useQuery({ queryKey: queryKeys.admin.connectors, queryFn: ({ signal }) => listConnectors(signal) });
  const options = connectors.data?.hits.hits.map((h) => ({ ...h._source, id: h._id })) ?? [];
  const chosen = options.find((c) => c.id === record.connector?.id);
  const kind = kindOf(chosen);
  // A connector record of its own for a built-in kind reads the settings the built-in one declares.
  const declaring = declaredFieldsOf(chosen) ? chosen : options.find((c) => c.builtin && kindOf(c) === kind && declaredFieldsOf(c));
  const fields = settingsFields(kind, declaring) ?? (chosen ? [fallback] : []);
  const oauth = chosen?.oauth_connect_implemented || oauthKinds.has(kind);

  return (
    <fieldset>
      <legend>{t("admin.datasources.connector")}</legend>
      <div className="field">
        <label htmlFor="field-connector-id">{t("admin.datasources.connectorType")}</label>
        <select
          id="field-connector-id"
          required
          value={record.connector?.id ?? ""}
          disabled={!!id}
          aria-invalid={!!errorFor("connector.id")}
          onChange={(e) => onChange({ ...record, type: "connector", connector: { id: e.target.value, config: {} } })}
        >
          <option value="">{t("admin.datasources.chooseConnector")}</option>
          {options.map((c) => (
            <option key={c.id} value={c.id}>{c.name || c.id}</option>
          ))}
        </select>
        {errorFor("connector.id") && <span className="field-error" role="alert">{errorFor("connector.id")}</span>}
      </div>
      <ErrorMessage error={connectors.error} />
      {chosen && options.length > 0 && fields.map((field) => (
        <FieldInput
          key={`${kind}-${field.path}`}
          field={field}
          record={record as Record<string, unknown>}
          error={errorFor(field.path)}
          onChange={(path, value) => onChange(setPath(record, path, value))}
        />
      ))}
      {chosen && testableKinds.has(kind) && <TestConnection record={record} id={id} />}
      {chosen && oauth && <OAuthConnect connector={chosen} name={chosen.name || kind} />}
    </fieldset>
  );
}
