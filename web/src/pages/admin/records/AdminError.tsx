import { ApiError } from "../../../api/client";
import { ErrorMessage, errorText } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";

/** A failed load: the server's refusal is said plainly, then its own reason. */
export function AdminError({ error }: { error: unknown }) {
  const { t } = useI18n();
  if (error instanceof ApiError && error.status === 403) {
    return (
      <div className="card notice" role="alert">
        <h2>{t("admin.notAllowed")}</h2>
        <p>{errorText(t, error)}</p>
      </div>
    );
  }
  return <ErrorMessage error={error} />;
}
