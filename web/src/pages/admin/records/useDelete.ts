import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";

/**
 * The record waiting for its delete confirmation, and the delete itself.
 * With `onDone` (a page that leaves after the delete) the cached reads are
 * only marked stale: refreshed at once, the leaving page's read of the
 * deleted record would run again and fail; the next page reads afresh.
 */
export function useDelete<T>(queryKey: readonly unknown[], remove: (id: string) => Promise<unknown>, onDone?: () => void) {
  const queryClient = useQueryClient();
  const [pending, setPending] = useState<{ id: string; record: T } | null>(null);
  const mutation = useMutation({
    mutationFn: (id: string) => remove(id),
    onSuccess: () => {
      setPending(null);
      void queryClient.invalidateQueries({ queryKey, refetchType: onDone ? "none" : "active" });
      onDone?.();
    },
  });
  return {
    pending,
    ask: (id: string, record: T) => {
      mutation.reset();
      setPending({ id, record });
    },
    cancel: () => setPending(null),
    confirm: () => pending && mutation.mutate(pending.id),
    mutation,
  };
}
