import { useQuery } from "@tanstack/react-query";
import { searchDatasources } from "../../api/datasources";
import { getFieldMeta, suggestFieldNames, suggestFieldValues, type FieldMetadata } from "../../api/search";
import { ErrorMessage } from "../../app/ErrorMessage";
import { useI18n } from "../../i18n";
import { hasPermission, usePermissions } from "../admin/permissions";
import { changeSearch, toggleValue, type SearchState } from "./searchState";
import { queryKeys } from "../../app/queryKeys";

interface Props {
  state: SearchState;
  onChange: (next: SearchState) => void;
}

interface Facet {
  field: string;
  meta: FieldMetadata;
}

/** The facets the server describes: configured fields, each with its metadata. */
function useFacets() {
  const names = useQuery({
    queryKey: queryKeys.search.fieldNames,
    queryFn: ({ signal }) => suggestFieldNames(50, signal),
    staleTime: 600_000,
  });
  const keys = (names.data?.suggestions ?? [])
    .map((s) => s.payload?.field_name)
    .filter((f): f is string => !!f && f !== "category");
  const meta = useQuery({
    queryKey: queryKeys.search.fieldMeta(keys),
    queryFn: ({ signal }) => getFieldMeta(keys, signal),
    enabled: keys.length > 0,
    staleTime: 600_000,
  });
  const byField = new Map(Object.values(meta.data ?? {}).map((m) => [m.field_name ?? "", m]));
  const facets: Facet[] = keys.map((field) => ({ field, meta: byField.get(field) ?? { field_name: field } }));
  return { facets, error: names.error ?? meta.error };
}

function useFieldValues(field: string) {
  return useQuery({
    queryKey: queryKeys.search.fieldValues(field),
    queryFn: ({ signal }) => suggestFieldValues(field, "", 20, signal),
    staleTime: 60_000,
  });
}

function FacetGroup({ facet, selected, onToggle }: { facet: Facet; selected: string[]; onToggle: (value: string, on: boolean) => void }) {
  const { t } = useI18n();
  const values = useFieldValues(facet.field);
  // Values chosen through a link stay visible even when the list has not got them.
  const options = [...new Set([...selected, ...(values.data?.suggestions ?? []).map((s) => s.suggestion)])];
  const multi = facet.meta.support_multi_select !== false;
  return (
    <fieldset className="facet">
      <legend>{facet.meta.field_label || facet.field}</legend>
      <ErrorMessage error={values.error} />
      {options.length === 0 && !values.isPending && <p className="muted small">{t("search.noValues")}</p>}
      {options.map((value) => (
        <label key={value} className="inline option">
          <input
            type={multi ? "checkbox" : "radio"}
            name={`facet-${facet.field}`}
            checked={selected.includes(value)}
            onChange={(e) => onToggle(value, multi ? e.target.checked : true)}
          />
          <span>{value}</span>
        </label>
      ))}
    </fieldset>
  );
}

/** Datasource, category and metadata-facet filters; every change searches again from page 1. */
export function Filters({ state, onChange }: Props) {
  const { t } = useI18n();
  // A user who may not list the datasources gets no datasource filter (and no refusal in its place).
  const mayListDatasources = hasPermission(usePermissions(), "ruvo#datasource/search");
  const datasources = useQuery({
    queryKey: queryKeys.search.datasources,
    queryFn: ({ signal }) => searchDatasources(100, signal),
    enabled: mayListDatasources,
    staleTime: 60_000,
  });
  const categories = useFieldValues("category");
  const { facets, error } = useFacets();

  const datasourceList = (datasources.data?.hits.hits ?? []).map((h) => ({ ...h._source, id: h._source.id || h._id }));
  const categoryList = [...new Set([...(state.category ? [state.category] : []), ...(categories.data?.suggestions ?? []).map((s) => s.suggestion)])];
  const anyFilter = state.datasources.length > 0 || !!state.category || Object.values(state.facets).some((v) => v.length);

  const setFacet = (field: string, value: string, on: boolean, multi: boolean) => {
    const current = state.facets[field] ?? [];
    const next = multi ? toggleValue(current, value, on) : [value];
    onChange(changeSearch(state, { facets: { ...state.facets, [field]: next } }));
  };

  return (
    <section className="filters" aria-labelledby="filters-title">
      <div className="filters-head">
        <h2 id="filters-title">{t("search.filters")}</h2>
        {anyFilter && (
          <button type="button" className="ghost small" onClick={() => onChange(changeSearch(state, { datasources: [], category: "", facets: {} }))}>
            {t("search.clearFilters")}
          </button>
        )}
      </div>
      <ErrorMessage error={datasources.error ?? error} />
      {datasourceList.length > 0 && (
        <fieldset className="facet">
          <legend>{t("search.datasources")}</legend>
          {datasourceList.map((ds) => (
            <label key={ds.id} className="inline option">
              <input
                type="checkbox"
                checked={state.datasources.includes(ds.id)}
                onChange={(e) => onChange(changeSearch(state, { datasources: toggleValue(state.datasources, ds.id, e.target.checked) }))}
              />
              <span>{ds.name || ds.id}</span>
            </label>
          ))}
        </fieldset>
      )}
      <label className="facet-select">
        {t("search.category")}
        <select value={state.category} onChange={(e) => onChange(changeSearch(state, { category: e.target.value }))}>
          <option value="">{t("search.anyCategory")}</option>
          {categoryList.map((c) => (
            <option key={c} value={c}>
              {c}
            </option>
          ))}
        </select>
      </label>
      {facets.map((facet) => (
        <FacetGroup
          key={facet.field}
          facet={facet}
          selected={state.facets[facet.field] ?? []}
          onToggle={(value, on) => setFacet(facet.field, value, on, facet.meta.support_multi_select !== false)}
        />
      ))}
    </section>
  );
}
