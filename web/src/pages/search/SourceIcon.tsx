import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { listIcons, type IconInfo } from "../../api/search";
import { queryKeys } from "../../app/queryKeys";

/** An icon value as an image address, or null: only web, same-site and inline image addresses. */
export function iconSource(icon: string | undefined, icons: IconInfo[] | null | undefined): string | null {
  const value = (icon ?? "").trim();
  if (!value) return null;
  if (/^https?:\/\//i.test(value) || /^data:image\/(png|jpe?g|gif|webp|svg\+xml);/i.test(value)) return value;
  if (value.startsWith("/") && !value.startsWith("//")) return value;
  const named = icons?.find((i) => i.source === "icons" && i.name === value);
  return named ? named.path : null;
}

export function useIcons() {
  return useQuery({ queryKey: queryKeys.icons, queryFn: ({ signal }) => listIcons(signal), staleTime: 3_600_000 });
}

/**
 * The icon of a document or its source. Decorative: the source's name is
 * always written beside it. A glyph name or a broken image shows the name's
 * first letter instead.
 */
export function SourceIcon({ icon, fallback, label }: { icon?: string; fallback?: string; label: string }) {
  const icons = useIcons();
  const [failed, setFailed] = useState<string | null>(null);
  const first = iconSource(icon, icons.data);
  const src = first && first !== failed ? first : iconSource(fallback, icons.data);
  if (src && src !== failed) {
    return (
      <img className="source-icon" src={src} alt="" width={20} height={20} loading="lazy"
        referrerPolicy="no-referrer" onError={() => setFailed(src)} />
    );
  }
  return (
    <span className="source-icon letter" aria-hidden="true">
      {(label.trim()[0] ?? "•").toUpperCase()}
    </span>
  );
}
