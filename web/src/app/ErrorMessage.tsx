import { ApiError } from "../api/client";
import { useI18n, type Translate } from "../i18n";
import { permissionText, refusedKeys } from "./permissionText";

/** A refusal for want of a permission as a sentence; any other message as the server wrote it. */
function reasonText(t: Translate, error: ApiError): string {
  const keys = error.status === 403 ? refusedKeys(error.reason) : [];
  if (!keys.length) return error.reason;
  return t("errors.forbidden", { what: keys.map((key) => permissionText(t, key)).join(", ") });
}

/** What a failed call says to the user. */
export function errorText(t: Translate, error: unknown): string {
  return error instanceof ApiError
    ? reasonText(t, error)
    : error instanceof Error && error.name !== "AbortError"
      ? t("errors.network", { message: error.message })
      : t("errors.unknown");
}

/** The one way a failed call is shown: the server's own reason, announced to screen readers. */
export function ErrorMessage({ error, className }: { error: unknown; className?: string }) {
  const { t } = useI18n();
  if (!error) return null;
  const text = errorText(t, error);
  return (
    <p role="alert" className={className ? `error ${className}` : "error"}>
      {text}
    </p>
  );
}

export function isUnauthorized(error: unknown): boolean {
  return error instanceof ApiError && error.status === 401;
}
