import { useMutation } from "@tanstack/react-query";
import { testConnection, type DatasourceRecord } from "../../../api/datasource_admin";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";

/** The connectors whose settings the server can check without a sync (open and ping, or the folders readable). */
export const testableKinds = new Set(["local_fs", "postgresql", "mysql", "mssql", "oracle"]);

/** "Test connection": asks the server whether the settings in the form reach the source, and says so in words. */
export function TestConnection({ record, id }: { record: DatasourceRecord; id?: string }) {
  const { t } = useI18n();
  const test = useMutation({ mutationFn: () => testConnection({ ...record, id, type: "connector" }) });
  const result = test.data;
  return (
    <div className="field">
      <div className="row">
        <button type="button" onClick={() => test.mutate()} disabled={test.isPending}>
          {t("admin.datasources.testConnection.button")}
        </button>
      </div>
      <p role="status" data-testid="connection-test" className={result?.status === "failed" ? "field-error" : "hint"}>
        {test.isPending
          ? t("admin.datasources.testConnection.testing")
          : result?.status === "ok"
            ? t("admin.datasources.testConnection.ok")
            : result?.status === "failed"
              ? t("admin.datasources.testConnection.failed", { error: result.error ?? "" })
              : result?.status === "untestable"
                ? t("admin.datasources.testConnection.untestable")
                : ""}
      </p>
      <ErrorMessage error={test.error} />
    </div>
  );
}
