import { describe, expect, it } from "vitest";
import { frameCoalescer, type FrameClock } from "./coalesce";

// A clock whose frames come when the test says so.
function manualClock() {
  let next = 1;
  const waiting = new Map<number, () => void>();
  const clock: FrameClock = {
    request: (callback) => {
      const handle = next++;
      waiting.set(handle, callback);
      return handle;
    },
    cancel: (handle) => void waiting.delete(handle),
  };
  const frame = () => {
    const callbacks = [...waiting.values()];
    waiting.clear();
    for (const callback of callbacks) callback();
  };
  return { clock, frame, pending: () => waiting.size };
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
