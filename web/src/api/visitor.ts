// The widget visitor's secret: 128 random bits kept in the host page's
// local storage under a key of ours, one per integration, and sent as
// "APP-VISITOR-ID". Every visitor of an integration acts as the same guest
// user; the server lets a visitor reach only the conversations made with its
// own secret. Where storage is off the secret lasts as long as the page.
const kept = new Map<string, string>();

const keyOf = (integration: string) => `ruvo.visitor.${integration}`;
const wellFormed = (value: string | null): value is string => !!value && /^[0-9a-f]{32}$/.test(value);

function newSecret(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function visitorSecret(integration: string): string {
  const known = kept.get(integration);
  if (known) return known;
  let secret: string | null = null;
  try {
    secret = localStorage.getItem(keyOf(integration));
  } catch {
    // Storage may be off for the page.
  }
  if (!wellFormed(secret)) {
    secret = newSecret();
    try {
      localStorage.setItem(keyOf(integration), secret);
    } catch {
      // Kept in memory only.
    }
  }
  kept.set(integration, secret);
  return secret;
}
