import { useEffect, useRef } from "react";
import { useI18n } from "../../../i18n";

interface Props {
  open: boolean;
  title: string;
  message: string;
  confirmLabel: string;
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
  children?: React.ReactNode;
}

/** A modal question before something that cannot be undone; Escape and Cancel leave it. */
export function ConfirmDialog({ open, title, message, confirmLabel, busy, onConfirm, onCancel, children }: Props) {
  const { t } = useI18n();
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) dialog.showModal();
    if (!open && dialog.open) dialog.close();
  }, [open]);
  return (
    <dialog ref={ref} className="admin-dialog" aria-labelledby="confirm-title" onCancel={(e) => {
      e.preventDefault();
      onCancel();
    }}>
      <h2 id="confirm-title">{title}</h2>
      <p>{message}</p>
      {children}
      <div className="row end">
        <button type="button" onClick={onCancel} autoFocus>
          {t("common.cancel")}
        </button>
        <button type="button" className="primary danger-fill" onClick={onConfirm} disabled={busy}>
          {confirmLabel}
        </button>
      </div>
    </dialog>
  );
}
