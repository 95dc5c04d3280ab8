// Filled in by the SearchPage work.
export default function SearchPage() {
  return null;
}
