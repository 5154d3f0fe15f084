// Collapses a burst of values into one call per animation frame: `push` may
// be called any number of times between two frames, `apply` then runs once
// with the latest value.

export interface FrameClock {
  request: (callback: () => void) => number;
  cancel: (handle: number) => void;
}

export const animationFrames: FrameClock = {
  request: (callback) => window.requestAnimationFrame(() => callback()),
  cancel: (handle) => window.cancelAnimationFrame(handle),
};

export interface Coalescer<T> {
  push(value: T): void;
  // Drops a value that is still waiting for its frame.
  cancel(): void;
}

export function frameCoalescer<T>(apply: (value: T) => void, clock: FrameClock = animationFrames): Coalescer<T> {
  let handle: number | null = null;
  let latest: T;
  return {
    push(value: T) {
      latest = value;
      if (handle !== null) return;
      handle = clock.request(() => {
        handle = null;
        apply(latest);
      });
    },
    cancel() {
      if (handle !== null) clock.cancel(handle);
      handle = null;
    },
  };
}
