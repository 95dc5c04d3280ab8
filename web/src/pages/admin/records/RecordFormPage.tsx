import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState, type FormEvent } from "react";
import { Link, useLocation, useNavigate, useParams } from "react-router";
import { ApiError } from "../../../api/client";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { AdminError } from "./AdminError";
import { FieldInput } from "./FieldInput";
import { DeleteDialog } from "./RecordTable";
import { setPath } from "./path";
import { fieldOfReason } from "./serverErrors";
import type { RecordType } from "./types";
import { useDelete } from "./useDelete";
import { queryKeys } from "../../../app/queryKeys";

/** Any record family's create and edit page. */
export function RecordFormPage<T extends object>({ type }: { type: RecordType<T> }) {
  const { t } = useI18n();
  const { id } = useParams();
  const isNew = !id;
  const record = useQuery({
    queryKey: queryKeys.admin.record(type.key, id),
    queryFn: ({ signal }) => type.routes.get(id!, signal),
    enabled: !isNew,
    gcTime: 0,
  });
  if (isNew) return <RecordForm type={type} initial={type.blank()} />;
  if (record.isPending) return <p role="status" className="loading">{t("common.loading")}</p>;
  if (record.isError) {
    return (
      <div className="page admin-page">
        <BackLink type={type} />
        <AdminError error={record.error} />
      </div>
    );
  }
  return <RecordForm key={id} type={type} id={id} initial={record.data._source ?? type.blank()} />;
}

function BackLink<T extends object>({ type }: { type: RecordType<T> }) {
  const { t } = useI18n();
  return (
    <Link className="back" to={`/admin/${type.key}`}>
      {t("admin.form.back", { name: t(type.title) })}
    </Link>
  );
}

function RecordForm<T extends object>({ type, id, initial }: { type: RecordType<T>; id?: string; initial: T }) {
  const { t } = useI18n();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const [draft, setDraft] = useState<T>(initial);
  // A create lands on the new record's page, which shows what the reply said
  // once: the state is dropped from the history entry, so a reload forgets it.
  const location = useLocation();
  const [created] = useState<unknown>(() => (location.state as { created?: unknown } | null)?.created ?? null);
  useEffect(() => {
    if (location.state) navigate(location.pathname + location.search, { replace: true, state: null });
  }, [location, navigate]);
  const isNew = !id;
  const save = useMutation({
    mutationFn: () => {
      const body = type.toBody ? type.toBody(draft, isNew) : draft;
      return isNew ? type.routes.create(body) : type.routes.update(id!, body);
    },
    onSuccess: (reply) => {
      void queryClient.invalidateQueries({ queryKey: queryKeys.admin.records(type.key) });
      if (isNew) {
        // Most creates answer {_id}; a user's create answers the account itself.
        const newId = reply._id ?? (reply as { id?: string }).id ?? "";
        navigate(`/admin/${type.key}/${encodeURIComponent(newId)}`, { replace: true, state: { created: reply } });
      }
    },
  });
  const removal = useDelete<T>(["admin", type.key], type.routes.remove, () => navigate(`/admin/${type.key}`));

  const reason = save.error instanceof ApiError ? save.error.reason : undefined;
  const errorPath = reason ? fieldOfReason(reason, type.fields) : null;
  const errorFor = (path: string) => (errorPath === path ? reason : undefined);
  const fields = type.fields.filter((f) => !f.when || f.when(draft as Record<string, unknown>));
  const name = type.nameOf(draft) || id || "";

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!save.isPending) save.mutate();
  };

  return (
    <div className="page admin-page">
      <BackLink type={type} />
      <div className="admin-head">
        <h1>{isNew ? t("admin.form.newTitle", { name: t(type.singular) }) : t("admin.form.editTitle", { name })}</h1>
        {!isNew && (type.canDelete?.(draft) ?? true) && (
          <button type="button" className="danger" onClick={() => removal.ask(id!, draft)}>
            {t("common.delete")}
          </button>
        )}
      </div>
      {created !== null && type.Created && <type.Created reply={created} />}
      <form className="card record-form" onSubmit={submit} noValidate={false} aria-label={t(type.singular)}>
        {fields.map((field) => (
          <FieldInput
            key={field.path}
            field={field}
            record={draft as Record<string, unknown>}
            error={errorFor(field.path)}
            onChange={(path, value) => setDraft((d) => setPath(d, path, value))}
          />
        ))}
        {type.FormPart && <type.FormPart record={draft} id={id} onChange={setDraft} errorFor={errorFor} />}
        {save.isError && !errorPath && <ErrorMessage error={save.error} />}
        {save.isSuccess && !isNew && <p role="status" className="saved">{t("admin.form.saved")}</p>}
        <div className="row">
          {/* Not disabled while saving: a disabled button loses focus, and the reader's place with it. */}
          <button type="submit" className="primary" aria-disabled={save.isPending}>
            {save.isPending ? t("admin.form.saving") : isNew ? t("admin.form.create") : t("common.save")}
          </button>
          <Link className="button" to={`/admin/${type.key}`}>{t("common.cancel")}</Link>
        </div>
      </form>
      {!isNew && type.Details && <type.Details record={draft} id={id!} />}
      <DeleteDialog
        removal={removal}
        title={t("admin.delete.title", { name: t(type.singular) })}
        message={() => t("admin.delete.message", { name })}
        confirmLabel={t("common.delete")}
      />
    </div>
  );
}
