import { ApiError } from "../api/client";
import { useI18n } from "../i18n";

/** The one way a failed call is shown: the server's own reason, announced to screen readers. */
export function ErrorMessage({ error, className }: { error: unknown; className?: string }) {
  const { t } = useI18n();
  if (!error) return null;
  const text = error instanceof ApiError
    ? error.reason
    : error instanceof Error && error.name !== "AbortError"
      ? t("errors.network", { message: error.message })
      : t("errors.unknown");
  return (
    <p role="alert" className={className ? `error ${className}` : "error"}>
      {text}
    </p>
  );
}

export function isUnauthorized(error: unknown): boolean {
  return error instanceof ApiError && error.status === 401;
}
