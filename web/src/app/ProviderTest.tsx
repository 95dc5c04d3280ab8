// "Test" for a model provider: one short completion through the server, and
// what came of it, announced to screen readers. Used by the setup guide and
// the provider form.
import { useMutation } from "@tanstack/react-query";
import { useEffect } from "react";
import { ApiError } from "../api/client";
import { testModelProvider, type ProviderTestRequest } from "../api/model_providers";
import { useI18n } from "../i18n";

/**
 * `provider` is what the form holds now; the button is off until it names a
 * model and an address or a stored provider. A result is dropped as soon as
 * the form changes, as it no longer speaks for it.
 */
export function ProviderTest({ provider }: { provider: ProviderTestRequest }) {
  const { t } = useI18n();
  const check = useMutation({ mutationFn: () => testModelProvider(provider) });
  const { reset } = check;
  const asked = JSON.stringify(provider);
  useEffect(() => reset(), [asked, reset]);
  const ready = provider.model.trim() !== "" && (!!provider.id || !!provider.base_url?.trim());
  const reason = check.error instanceof ApiError ? check.error.reason : check.error instanceof Error ? check.error.message : "";
  return (
    <div className="provider-test">
      <button type="button" disabled={!ready || check.isPending} onClick={() => check.mutate()}>
        {check.isPending ? t("providerTest.testing") : t("providerTest.test")}
      </button>
      <p role="status" className="provider-test-result">
        {check.isSuccess ? t("providerTest.passed", { model: check.data.model }) : ""}
      </p>
      {check.isError && (
        <p role="alert" className="error">{t("providerTest.failed", { reason })}</p>
      )}
    </div>
  );
}
