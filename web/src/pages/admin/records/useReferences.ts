import { useQuery } from "@tanstack/react-query";
import { totalOf } from "../../../api/client";
import { choiceOf, pickerPage, referenceSources, type Choice, type ReferenceKind } from "./references";

/** The records of one family a picker offers, first page; one cache entry per family, shared by pickers and list cells. */
export function useReferences(kind: ReferenceKind) {
  const source = referenceSources[kind];
  const all = useQuery({
    queryKey: ["admin", "references", kind],
    queryFn: ({ signal }) => source.routes.search({ from: 0, size: pickerPage }, signal),
    staleTime: 30_000,
  });
  const hits = all.data?.hits?.hits ?? [];
  const choices: Choice[] = hits.map((h) => choiceOf(h._source?.id || h._id, h._source));
  const complete = all.isSuccess && totalOf(all.data) <= hits.length;
  return { query: all, choices, complete };
}

/** Records matching `text` by the server's search, for families larger than one page. */
export function useReferenceSearch(kind: ReferenceKind, text: string, enabled: boolean) {
  const source = referenceSources[kind];
  const found = useQuery({
    queryKey: ["admin", "references", kind, "search", text],
    queryFn: ({ signal }) => source.routes.search({ query: text, from: 0, size: 50 }, signal),
    enabled: enabled && text.trim() !== "",
  });
  return (found.data?.hits?.hits ?? []).map((h) => choiceOf(h._source?.id || h._id, h._source));
}
