// Collapses a burst of values into one call per animation frame: `push` may
// be called any number of times between two frames, `apply` then runs once
// with the latest value.
//
// A paced coalescer also watches how long `apply` takes: after a call that
// took t ms it waits at least 2t ms more before the next one, skipping
// frames if need be. Drawing then takes at most about a third of the page's
// time, however costly one draw grows, and the rest of each frame (style,
// paint, incoming messages) keeps its room, so frames keep coming; the
// latest value is always applied in the end. Calls that cost under a sixth
// of a frame still run every frame.

export interface FrameClock {
  request: (callback: () => void) => number;
  cancel: (handle: number) => void;
  // Milliseconds on a steady clock.
  now: () => number;
}

export const animationFrames: FrameClock = {
  request: (callback) => window.requestAnimationFrame(() => callback()),
  cancel: (handle) => window.cancelAnimationFrame(handle),
  now: () => performance.now(),
};

export interface Coalescer<T> {
  push(value: T): void;
  // Drops a value that is still waiting for its frame.
  cancel(): void;
}

// The earliest time of the next call after one that ran from `start` to
// `end`.
export function nextCallAt(start: number, end: number): number {
  return end + 2 * Math.max(0, end - start);
}

export function frameCoalescer<T>(
  apply: (value: T) => void,
  clock: FrameClock = animationFrames,
  { paced = false }: { paced?: boolean } = {},
): Coalescer<T> {
  let handle: number | null = null;
  let latest: T;
  let notBefore = -Infinity;
  const onFrame = () => {
    handle = null;
    const start = clock.now();
    if (start < notBefore) {
      handle = clock.request(onFrame);
      return;
    }
    apply(latest);
    if (paced) notBefore = nextCallAt(start, clock.now());
  };
  return {
    push(value: T) {
      latest = value;
      if (handle === null) handle = clock.request(onFrame);
    },
    cancel() {
      if (handle !== null) clock.cancel(handle);
      handle = null;
    },
  };
}
