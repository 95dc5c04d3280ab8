import { useQuery } from "@tanstack/react-query";
import { getProfile } from "../api/account";
import { getApplicationSettings } from "../api/settings";
import { queryKeys } from "./queryKeys";

/** The signed-in user; a 401 means nobody is signed in (never retried). */
export function useProfile() {
  return useQuery({ queryKey: queryKeys.profile, queryFn: getProfile, retry: false, staleTime: 60_000 });
}

export function useApplicationSettings() {
  return useQuery({ queryKey: queryKeys.appSettings, queryFn: getApplicationSettings, staleTime: 30_000 });
}

/** The path and query of the current hash route, to come back to after signing in. */
export function currentRoute(): string {
  const route = window.location.hash.replace(/^#/, "");
  return route || "/";
}

/** Only routes of this console are returned to, never another site. */
export function safeNext(next: string | null): string {
  if (!next || !next.startsWith("/") || next.startsWith("//") || next.startsWith("/login") || next.startsWith("/setup")) {
    return "/";
  }
  return next;
}
