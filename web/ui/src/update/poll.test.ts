import { describe, expect, it } from "vitest";
import { startUpdatePolling, type UpdateStatus } from "./poll";

type Answer = UpdateStatus | "fail";

const CHECKING: Answer = { enabled: true, checking: true, available: false };
const FOUND: Answer = { enabled: true, checking: false, available: true, version: "1.2.0", notes: "Новое" };
const UP_TO_DATE: Answer = { enabled: true, checking: false, available: false };
const DISABLED: Answer = { enabled: false, checking: false, available: false };
const FAIL: Answer = "fail";

// Lets every promise that is already settled run its continuations.
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

// Drives the polling with a scripted backend and a hand-turned clock: each
// request takes the next answer (the last one repeats); every scheduled
// call is run at once, in order, until nothing is left.
async function drive(answers: Answer[]) {
  let asked = 0;
  const delays: number[] = [];
  const found: UpdateStatus[] = [];
  const queue: (() => void)[] = [];
  startUpdatePolling({
    fetchStatus: async () => {
      const answer = answers[Math.min(asked, answers.length - 1)];
      asked++;
      if (answer === "fail") throw new Error("HTTP 502");
      return answer;
    },
    schedule: (fn, ms) => {
      delays.push(ms);
      queue.push(fn);
      return () => {};
    },
    onAvailable: (status) => found.push(status),
  });
  await settle();
  for (let guard = 0; queue.length > 0 && guard < 1000; guard++) {
    queue.shift()!();
    await settle();
  }
  return { asked, delays, found };
}

const repeat = <T,>(n: number, value: T): T[] => Array.from({ length: n }, () => value);

describe("update polling", () => {
  it.each([
    { name: "found at once", answers: [FOUND], asked: 1, delays: [], found: true },
    { name: "up to date at once", answers: [UP_TO_DATE], asked: 1, delays: [], found: false },
    { name: "updating switched off", answers: [DISABLED], asked: 1, delays: [], found: false },
    { name: "found after three checking answers", answers: [CHECKING, CHECKING, CHECKING, FOUND], asked: 4, delays: repeat(3, 1000), found: true },
    { name: "still checking: 30 more polls, then silence", answers: [CHECKING], asked: 31, delays: repeat(30, 1000), found: false },
    { name: "found on the 30th poll", answers: [...repeat(30, CHECKING), FOUND], asked: 31, delays: repeat(30, 1000), found: true },
    { name: "failing: 3 more tries, then silence", answers: [FAIL], asked: 4, delays: repeat(3, 2000), found: false },
    { name: "found after two failures", answers: [FAIL, FAIL, FOUND], asked: 3, delays: [2000, 2000], found: true },
    { name: "a failure after checking is retried while the attempt is below 3", answers: [CHECKING, FAIL, FOUND], asked: 3, delays: [1000, 2000], found: true },
    { name: "a failure at attempt 3 or later ends the polling", answers: [CHECKING, CHECKING, CHECKING, FAIL, FOUND], asked: 4, delays: repeat(3, 1000), found: false },
    { name: "checking after failures goes on up to attempt 30", answers: [FAIL, FAIL, ...repeat(40, CHECKING)], asked: 31, delays: [2000, 2000, ...repeat(28, 1000)], found: false },
  ])("$name", async ({ answers, asked, delays, found }) => {
    const result = await drive(answers);
    expect(result.asked).toBe(asked);
    expect(result.delays).toEqual(delays);
    expect(result.found).toEqual(found ? [FOUND] : []);
  });

  it("after stopping, an answer still on its way is not reported", async () => {
    let asked = 0;
    let release: (s: UpdateStatus) => void = () => {};
    const found: UpdateStatus[] = [];
    const queue: (() => void)[] = [];
    const stop = startUpdatePolling({
      fetchStatus: () => {
        asked++;
        if (asked === 1) return Promise.resolve(CHECKING as UpdateStatus);
        return new Promise<UpdateStatus>((resolve) => (release = resolve));
      },
      schedule: (fn) => {
        queue.push(fn);
        return () => {};
      },
      onAvailable: (s) => found.push(s),
    });
    await settle();
    queue.shift()!();
    await settle();
    expect(asked).toBe(2);
    stop();
    release(FOUND as UpdateStatus);
    await settle();
    expect(found).toEqual([]);
    expect(queue).toEqual([]);
  });

  it("stopping cancels the poll that waits for its time", async () => {
    let scheduled = 0;
    let cancelled = 0;
    const stop = startUpdatePolling({
      fetchStatus: async () => CHECKING as UpdateStatus,
      schedule: () => {
        scheduled++;
        return () => cancelled++;
      },
      onAvailable: () => {},
    });
    await settle();
    expect(scheduled).toBe(1);
    stop();
    expect(cancelled).toBe(1);
  });
});
