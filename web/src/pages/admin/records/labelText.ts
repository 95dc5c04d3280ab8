import type { Translate } from "../../../i18n";
import type { Labelled } from "./types";

/** A field's or option's label as shown: the catalogue's words, or the server's own text as it stands. */
export function labelText(t: Translate, item: Labelled): string {
  return item.literal ? item.label : t(item.label);
}
