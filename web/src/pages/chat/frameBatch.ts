// Hands items that arrive in bursts (a reply's streamed chunks) over in one
// batch per animation frame, so a burst costs one render. The first item
// after a quiet frame goes out at the end of the current read (a microtask);
// later ones wait for the next frame, or a timer where frames stop (a hidden
// tab).

export interface FrameBatch<T> {
  push: (item: T) => void;
  /** Hands over what is pending now. */
  flush: () => void;
  /** Drops what is pending. */
  clear: () => void;
}

export function frameBatch<T>(deliver: (items: T[]) => void): FrameBatch<T> {
  let pending: T[] = [];
  let frame: { raf: number; timer: ReturnType<typeof setTimeout> } | "soon" | null = null;
  let lastFlush = 0;

  const cancel = () => {
    if (frame && frame !== "soon") {
      cancelAnimationFrame(frame.raf);
      clearTimeout(frame.timer);
    }
    frame = null;
  };
  const flush = () => {
    cancel();
    if (pending.length === 0) return;
    const items = pending;
    pending = [];
    lastFlush = performance.now();
    deliver(items);
  };
  const schedule = () => {
    if (frame) return;
    if (performance.now() - lastFlush >= 16) {
      frame = "soon";
      queueMicrotask(() => frame === "soon" && flush());
      return;
    }
    frame = { raf: requestAnimationFrame(flush), timer: setTimeout(flush, 100) };
  };
  return {
    push: (item) => {
      pending.push(item);
      schedule();
    },
    flush,
    clear: () => {
      cancel();
      pending = [];
    },
  };
}
