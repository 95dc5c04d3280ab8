import { useMutation } from "@tanstack/react-query";
import { Link } from "react-router";
import { checkOAuthConnect, oauthConnectPath, type ConnectorRecord } from "../../../api/connectors";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";

/**
 * The "Connect" button of an OAuth connector. The start route is tried first,
 * so a connector that is not set up yet says so here, with where to set it
 * up, instead of leaving the console for a raw error page.
 */
export function OAuthConnect({ connector, name }: { connector: ConnectorRecord; name: string }) {
  const { t } = useI18n();
  const connect = useMutation({
    mutationFn: () => checkOAuthConnect(connector),
    onSuccess: () => window.location.assign(oauthConnectPath(connector)),
  });
  return (
    <div className="oauth">
      <p className="muted">{t("admin.datasources.oauthHint", { name })}</p>
      <button type="button" onClick={() => connect.mutate()} aria-disabled={connect.isPending}>
        {t("admin.datasources.connect", { name })}
      </button>
      {connect.isError && (
        <div className="card notice">
          <ErrorMessage error={connect.error} />
          <p>
            {t("admin.datasources.oauthSetup", { name })}{" "}
            <Link to={`/admin/connectors/${encodeURIComponent(connector.id ?? "")}`}>{t("admin.datasources.oauthSetupLink", { name })}</Link>
          </p>
        </div>
      )}
    </div>
  );
}
