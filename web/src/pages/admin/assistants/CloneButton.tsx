import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useNavigate } from "react-router";
import { cloneAssistant } from "../../../api/assistant_admin";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { queryKeys } from "../../../app/queryKeys";

/** Makes a copy of the assistant (named "<name>_copy" by the server) and opens it. */
export function CloneButton({ id }: { id: string }) {
  const { t } = useI18n();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const clone = useMutation({
    mutationFn: () => cloneAssistant(id),
    onSuccess: (reply) => {
      void queryClient.invalidateQueries({ queryKey: queryKeys.admin.records("assistants") });
      navigate(`/admin/assistants/${encodeURIComponent(reply._id)}`);
    },
  });
  return (
    <>
      <button type="button" onClick={() => clone.mutate()} aria-disabled={clone.isPending}>
        {t("admin.assistants.clone")}
      </button>
      <ErrorMessage error={clone.error} />
    </>
  );
}
