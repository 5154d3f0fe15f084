import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PING_INTERVAL_MS, startPings } from "./pings";

class FakeSocket {
  readyState = 1;
  sent: string[] = [];
  send(data: string) {
    this.sent.push(data);
  }
}

describe("pings", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("sends a ping with a fresh id once a minute while the socket is open", () => {
    const socket = new FakeSocket();
    let n = 0;
    const stop = startPings(socket, () => `p${++n}`);
    vi.advanceTimersByTime(PING_INTERVAL_MS - 1);
    expect(socket.sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(socket.sent.map((s) => JSON.parse(s))).toEqual([{ type: "ping", id: "p1" }]);
    vi.advanceTimersByTime(2 * PING_INTERVAL_MS);
    expect(socket.sent.map((s) => JSON.parse(s).id)).toEqual(["p1", "p2", "p3"]);
    stop();
  });

  it.each([
    ["connecting", 0],
    ["closing", 2],
    ["closed", 3],
  ])("sends nothing while the socket is %s", (_label, state) => {
    const socket = new FakeSocket();
    socket.readyState = state;
    const stop = startPings(socket, () => "p");
    vi.advanceTimersByTime(3 * PING_INTERVAL_MS);
    expect(socket.sent).toEqual([]);
    stop();
  });

  it("stops for good once stopped", () => {
    const socket = new FakeSocket();
    const stop = startPings(socket, () => "p", 1000);
    vi.advanceTimersByTime(1000);
    stop();
    vi.advanceTimersByTime(10_000);
    expect(socket.sent).toHaveLength(1);
  });
});
