// @vitest-environment jsdom
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { ApiError } from "../api";
import { renderHook } from "./renderHook";
import { useSubmit } from "./useSubmit";

// A promise the test settles by hand.
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("useSubmit", () => {
  it("runs one submission at a time and hands its result over", async () => {
    const hook = renderHook(() => useSubmit(), {});
    const answer = deferred<string>();
    const work = vi.fn(() => answer.promise);
    const seen: string[] = [];
    const done = (value: string) => seen.push(value);

    let first!: Promise<void>;
    act(() => {
      first = hook.current.run(work, "Не удалось", done);
    });
    expect(hook.current.busy).toBe(true);
    // A second click before the first answer comes back does nothing.
    await act(() => hook.current.run(work, "Не удалось", done));
    expect(work).toHaveBeenCalledTimes(1);

    await act(async () => {
      answer.resolve("готово");
      await first;
    });
    expect(seen).toEqual(["готово"]);
    expect(hook.current.busy).toBe(false);
    expect(hook.current.error).toBe("");

    // Free again: the next submission runs.
    await act(() => hook.current.run(() => Promise.resolve("ещё"), "Не удалось", done));
    expect(work).toHaveBeenCalledTimes(1);
    expect(seen).toEqual(["готово", "ещё"]);
    hook.unmount();
  });

  it.each([
    { name: "the server's message", reason: new ApiError(400, "Неверный пароль"), shown: "Неверный пароль" },
    { name: "an empty message", reason: new Error("  "), shown: "Не удалось войти" },
    { name: "something not an Error", reason: "сеть", shown: "Не удалось войти" },
  ])("shows $name as the error and frees the form", async ({ reason, shown }) => {
    const hook = renderHook(() => useSubmit(), {});
    const done = vi.fn();
    await act(() => hook.current.run(() => Promise.reject(reason), "Не удалось войти", done));
    expect(hook.current.error).toBe(shown);
    expect(hook.current.busy).toBe(false);
    expect(done).not.toHaveBeenCalled();

    // The error goes as soon as the next submission starts.
    const answer = deferred<void>();
    let next!: Promise<void>;
    act(() => {
      next = hook.current.run(() => answer.promise, "Не удалось войти", done);
    });
    expect(hook.current.error).toBe("");
    expect(hook.current.busy).toBe(true);
    await act(async () => {
      answer.resolve();
      await next;
    });
    expect(done).toHaveBeenCalledTimes(1);
    hook.unmount();
  });
});
