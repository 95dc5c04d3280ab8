import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { integrationRoutes } from "../../../api/integrations";
import { mountWidget, widgetKindOf } from "../../../api/widget_module";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { queryKeys } from "../../../app/queryKeys";

/**
 * The integration's widget as a visitor sees it, from the saved record: the
 * server's own module, mounted afresh after every save.
 */
export function WidgetPreview({ id }: { id: string }) {
  const { t } = useI18n();
  // The form's own query of the record, which a save refreshes.
  const saved = useQuery({
    queryKey: queryKeys.admin.record("integrations", id),
    queryFn: ({ signal }) => integrationRoutes.get(id, signal),
    gcTime: 0,
  });
  const host = useRef<HTMLDivElement>(null);
  const [error, setError] = useState<unknown>(null);
  const record = saved.data?._source;
  const kind = widgetKindOf(record?.type);
  const version = saved.dataUpdatedAt;

  useEffect(() => {
    const element = host.current;
    if (!element || !record) return;
    let handle: { destroy(): void } | null = null;
    let cancelled = false;
    setError(null);
    mountWidget(window.location.origin, kind, element, id)
      .then((h) => {
        if (cancelled) h.destroy();
        else handle = h;
      })
      .catch((e: unknown) => {
        if (!cancelled) setError(e);
      });
    return () => {
      cancelled = true;
      handle?.destroy();
    };
    // Mounted again when the saved record changes, not on every edit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id, kind, version, !!record]);

  const notes = [
    record && record.enabled === false ? t("admin.integrations.previewDisabled") : "",
    record && record.guest?.enabled !== true ? t("admin.integrations.previewNoGuest") : "",
    // Guests act as the run-as user; without one the server refuses every call.
    record && record.guest?.enabled === true && !record.guest.run_as ? t("admin.integrations.previewNoRunAs") : "",
  ].filter(Boolean);
  return (
    <section className="card details" aria-labelledby="preview-title">
      <h2 id="preview-title">{t("admin.integrations.preview")}</h2>
      <p className="muted">{t("admin.integrations.previewHint")}</p>
      {notes.map((note) => (
        <p key={note} className="notice card">{note}</p>
      ))}
      <ErrorMessage error={saved.error ?? error} />
      <div ref={host} className="widget-preview" data-testid="widget-preview" data-kind={kind} />
    </section>
  );
}
