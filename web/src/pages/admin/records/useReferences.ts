import { useQuery } from "@tanstack/react-query";
import { totalOf } from "../../../api/client";
import { choiceOf, pickerPage, referenceSources, type Choice, type ReferenceKind } from "./references";
import { queryKeys } from "../../../app/queryKeys";

/** What a field holds to point at a record: its name for families pointed at by name, else its identifier. */
function keyOf(kind: ReferenceKind, hitId: string, record: { id?: string; name?: string } | undefined): string {
  return (referenceSources[kind].byName ? record?.name : record?.id) || hitId;
}

/** The records of one family a picker offers, first page; one cache entry per family, shared by pickers and list cells. */
export function useReferences(kind: ReferenceKind) {
  const source = referenceSources[kind];
  const all = useQuery({
    queryKey: queryKeys.admin.references(kind),
    queryFn: ({ signal }) => source.routes.search({ from: 0, size: pickerPage }, signal),
    staleTime: 30_000,
  });
  const hits = all.data?.hits?.hits ?? [];
  const stored = hits.map((h) => choiceOf(keyOf(kind, h._id, h._source), h._source));
  const choices: Choice[] = [...(source.builtin ?? []).filter((b) => !stored.some((c) => c.id === b.id)), ...stored];
  const complete = all.isSuccess && totalOf(all.data) <= hits.length;
  return { query: all, choices, complete };
}

/** Records matching `text` by the server's search, for families larger than one page. */
export function useReferenceSearch(kind: ReferenceKind, text: string, enabled: boolean) {
  const source = referenceSources[kind];
  const found = useQuery({
    queryKey: queryKeys.admin.referenceSearch(kind, text),
    queryFn: ({ signal }) => source.routes.search({ query: text, from: 0, size: 50 }, signal),
    enabled: enabled && text.trim() !== "",
  });
  return (found.data?.hits?.hits ?? []).map((h) => choiceOf(keyOf(kind, h._id, h._source), h._source));
}
