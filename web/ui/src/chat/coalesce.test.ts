import { describe, expect, it } from "vitest";
import { frameCoalescer, type FrameClock } from "./coalesce";

// A clock whose frames come when the test says so, and whose time moves
// only when the test (or a costly call) moves it.
function manualClock() {
  let next = 1;
  let time = 0;
  const waiting = new Map<number, () => void>();
  const clock: FrameClock = {
    request: (callback) => {
      const handle = next++;
      waiting.set(handle, callback);
      return handle;
    },
    cancel: (handle) => void waiting.delete(handle),
    now: () => time,
  };
  const frame = () => {
    const callbacks = [...waiting.values()];
    waiting.clear();
    for (const callback of callbacks) callback();
  };
  const spend = (ms: number) => {
    time += ms;
  };
  return { clock, frame, spend, now: () => time, pending: () => waiting.size };
}

describe("streamed answers are drawn once per frame", () => {
  it("a burst of updates to two answers draws each once with its latest text", () => {
    const { clock, frame } = manualClock();
    const drawn: string[] = [];
    const first = frameCoalescer<string>((text) => drawn.push("a:" + text), clock);
    const second = frameCoalescer<string>((text) => drawn.push("b:" + text), clock);
    let text = "";
    for (let i = 0; i < 2000; i++) {
      text += "x";
      first.push(text);
      if (i % 2 === 0) second.push(String(i));
    }
    expect(drawn).toEqual([]);
    frame();
    expect(drawn).toEqual(["a:" + "x".repeat(2000), "b:1998"]);
    frame();
    expect(drawn).toHaveLength(2);
  });

  it.each([
    { name: "one update per frame", perFrame: [1, 1, 1], draws: 3 },
    { name: "bursts and a quiet frame", perFrame: [50, 0, 7], draws: 2 },
    { name: "nothing", perFrame: [0, 0], draws: 0 },
  ])("$name", ({ perFrame, draws }) => {
    const { clock, frame } = manualClock();
    const drawn: number[] = [];
    const c = frameCoalescer<number>((n) => drawn.push(n), clock);
    let n = 0;
    const expectedLast: number[] = [];
    for (const count of perFrame) {
      for (let i = 0; i < count; i++) c.push(++n);
      if (count > 0) expectedLast.push(n);
      frame();
    }
    expect(drawn).toHaveLength(draws);
    expect(drawn).toEqual(expectedLast);
  });

  it("cancel drops the waiting text and gives the frame back", () => {
    const { clock, frame, pending } = manualClock();
    const drawn: string[] = [];
    const c = frameCoalescer<string>((text) => drawn.push(text), clock);
    c.push("partial");
    c.cancel();
    expect(pending()).toBe(0);
    frame();
    expect(drawn).toEqual([]);
    c.push("again");
    frame();
    expect(drawn).toEqual(["again"]);
  });
});

describe("a paced coalescer gives the page time between costly draws", () => {
  const FRAME_MS = 16;

  // Runs frames every FRAME_MS (or later, when a frame overran) while a
  // value is pushed before each of the first `pushes` frames; every call
  // costs `cost` ms. Returns when each call started and the values seen.
  function run(cost: number, pushes: number, paced: boolean) {
    const { clock, frame, spend, now, pending } = manualClock();
    const calls: Array<{ at: number; value: number }> = [];
    const c = frameCoalescer<number>(
      (value) => {
        calls.push({ at: now(), value });
        spend(cost);
      },
      clock,
      { paced },
    );
    let frames = 0;
    for (let i = 0; frames < 1000 && (i < pushes || pending() > 0); i++) {
      if (i < pushes) c.push(i);
      const start = now();
      frame();
      frames += 1;
      spend(Math.max(0, start + FRAME_MS - now()));
    }
    return { calls, frames };
  }

  it.each([
    { cost: 0, paced: true, everyFrame: true },
    { cost: 5, paced: true, everyFrame: true },
    { cost: 6, paced: true, everyFrame: false },
    { cost: 30, paced: false, everyFrame: true },
    { cost: 30, paced: true, everyFrame: false },
    { cost: 100, paced: true, everyFrame: false },
  ])("calls costing $cost ms, paced: $paced", ({ cost, paced, everyFrame }) => {
    const pushes = 60;
    const { calls } = run(cost, pushes, paced);
    // The last value is always applied, and applied last.
    expect(calls.at(-1)?.value).toBe(pushes - 1);
    if (everyFrame) {
      expect(calls.map((c) => c.value)).toEqual([...Array(pushes).keys()]);
      return;
    }
    // Between two paced calls the page had twice as long as a call took.
    for (let i = 1; i < calls.length; i++) expect(calls[i].at - calls[i - 1].at).toBeGreaterThanOrEqual(3 * cost);
    expect(calls.length).toBeLessThan(pushes);
  });

  it("a cheap call after a costly one is not held back longer than the costly one asked", () => {
    const { clock, frame, spend, now } = manualClock();
    const costs = [40, 1, 1];
    const at: number[] = [];
    const c = frameCoalescer<number>(
      (value) => {
        at.push(now());
        spend(costs[value]);
      },
      clock,
      { paced: true },
    );
    for (let value = 0; value < costs.length; value++) {
      c.push(value);
      while (at.length === value) {
        frame();
        // On to the next frame boundary.
        spend(FRAME_MS - (now() % FRAME_MS));
      }
    }
    // 40 ms of drawing, then 80 ms of rest before the next; the one after
    // that follows in the next frame.
    expect(at[1] - at[0]).toBeGreaterThanOrEqual(120);
    expect(at[2] - at[1]).toBeLessThanOrEqual(FRAME_MS);
  });
});

