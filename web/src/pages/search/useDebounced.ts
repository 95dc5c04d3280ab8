import { useEffect, useState } from "react";

/** How long typing pauses before suggestions and live results are asked for. */
export const typingDelay = 200;

/** The value as it was `delay` ms after it last changed. */
export function useDebounced<T>(value: T, delay: number): T {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(value), delay);
    return () => clearTimeout(timer);
  }, [value, delay]);
  return settled;
}
