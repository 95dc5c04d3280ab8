// The files waiting in the composer: uploaded one by one with progress,
// then their processing status polled until each has finished.
import { useQuery } from "@tanstack/react-query";
import { useCallback, useRef, useState } from "react";
import { getAttachmentStatuses, isFinished, uploadAttachment, type AttachmentStatus } from "../../api/attachments";
import { queryKeys } from "../../app/queryKeys";

export interface PendingFile {
  key: number;
  name: string;
  progress: number;
  id?: string;
  error?: unknown;
}

export function useAttachments() {
  const [files, setFiles] = useState<PendingFile[]>([]);
  const next = useRef(0);
  const controllers = useRef(new Map<number, AbortController>());

  const update = (key: number, change: Partial<PendingFile>) =>
    setFiles((list) => list.map((f) => (f.key === key ? { ...f, ...change } : f)));

  const add = useCallback((chosen: FileList | File[]) => {
    for (const file of Array.from(chosen)) {
      const key = next.current++;
      const controller = new AbortController();
      controllers.current.set(key, controller);
      setFiles((list) => [...list, { key, name: file.name, progress: 0 }]);
      uploadAttachment(file, (progress) => update(key, { progress }), controller.signal)
        .then((reply) => update(key, { progress: 1, id: reply.attachments?.[0] }))
        .catch((error: unknown) => {
          if (!controller.signal.aborted) update(key, { error });
        })
        .finally(() => controllers.current.delete(key));
    }
  }, []);

  const remove = useCallback((key: number) => {
    controllers.current.get(key)?.abort();
    setFiles((list) => list.filter((f) => f.key !== key));
  }, []);

  const clear = useCallback(() => setFiles([]), []);

  const ids = files.map((f) => f.id).filter((id): id is string => !!id);
  const statuses = useQuery({
    queryKey: queryKeys.attachmentStatus(ids),
    queryFn: () => getAttachmentStatuses(ids),
    enabled: ids.length > 0,
    refetchInterval: (query) => {
      const data = query.state.data as Record<string, AttachmentStatus> | undefined;
      return data && ids.every((id) => isFinished(data[id])) ? false : 1000;
    },
  });

  const uploading = files.some((f) => !f.id && !f.error);
  return { files, ids, statuses: statuses.data ?? {}, uploading, add, remove, clear };
}
