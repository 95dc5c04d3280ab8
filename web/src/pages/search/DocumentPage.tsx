// Filled in by the DocumentPage work.
export default function DocumentPage() {
  return null;
}
