// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { renderHook } from "../hooks/renderHook";
import { useScrollFollow } from "./useScrollFollow";

// A scroller of 1000 px of content in a 200 px window; jsdom lays nothing
// out, so the sizes are set here.
function scroller(top: number) {
  return { scrollHeight: 1000, clientHeight: 200, scrollTop: top } as unknown as HTMLDivElement;
}

let frames: Array<() => void> = [];
beforeEach(() => {
  frames = [];
  vi.stubGlobal("requestAnimationFrame", (fn: () => void) => frames.push(fn));
  vi.stubGlobal("cancelAnimationFrame", () => {});
  // The reader's input and the scroll it causes come at the same moment.
  vi.spyOn(performance, "now").mockReturnValue(5000);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function runFrames() {
  const now = frames;
  frames = [];
  act(() => now.forEach((fn) => fn()));
}

function setUp(top: number) {
  const hook = renderHook((watched: unknown[]) => useScrollFollow(watched), ["первое"]);
  const el = scroller(top);
  hook.current.scroller.current = el;
  return { hook, el };
}

describe("useScrollFollow", () => {
  it("follows new content to the end, at most once per frame", () => {
    const { hook, el } = setUp(800);
    runFrames();
    el.scrollTop = 500;
    hook.rerender(["второе"]);
    expect(el.scrollTop).toBe(500);
    runFrames();
    expect(el.scrollTop).toBe(1000);
    expect(hook.current.behind).toBe(false);
    hook.unmount();
  });

  it.each([
    { name: "a change of layout", readerMoved: false, follows: true },
    { name: "the reader's own scrolling", readerMoved: true, follows: false },
  ])("a scroll away from the end by $name", ({ readerMoved, follows }) => {
    const { hook, el } = setUp(800);
    if (readerMoved) hook.current.onReaderInput();
    el.scrollTop = 300;
    act(() => hook.current.onScroll());
    act(() => hook.current.scrollToBottom());
    expect(el.scrollTop).toBe(follows ? 1000 : 300);
    // Left behind, the reader gets the button down.
    expect(hook.current.behind).toBe(!follows);
    hook.unmount();
  });

  it("a reader who scrolled up follows again after the button or back at the end", () => {
    const { hook, el } = setUp(800);
    hook.current.onReaderInput();
    el.scrollTop = 300;
    act(() => hook.current.onScroll());
    act(() => hook.current.scrollToBottom());
    expect(hook.current.behind).toBe(true);

    act(() => hook.current.jumpDown());
    expect(el.scrollTop).toBe(1000);
    expect(hook.current.behind).toBe(false);

    // Up again, then down by hand to within the slack of the end.
    hook.current.onReaderInput();
    el.scrollTop = 300;
    act(() => hook.current.onScroll());
    act(() => hook.current.scrollToBottom());
    expect(hook.current.behind).toBe(true);
    el.scrollTop = 770;
    act(() => hook.current.onScroll());
    expect(hook.current.behind).toBe(false);
    act(() => hook.current.scrollToBottom());
    expect(el.scrollTop).toBe(1000);
    hook.unmount();
  });
});
