// Filled in by the ChatPage work.
export default function ChatPage() {
  return null;
}
