// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { renderHook } from "../hooks/renderHook";
import type { ChatAction } from "./frames";
import { RECONNECT_DELAY_MS, chatSocketUrl, useChatSocket } from "./useChatSocket";

const auth = vi.hoisted(() => ({ status: vi.fn() }));
vi.mock("../auth", () => ({ fetchAuthStatus: auth.status }));

// A WebSocket the test opens, feeds and closes by hand.
class FakeSocket {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSING = 2;
  static readonly CLOSED = 3;
  static all: FakeSocket[] = [];
  readyState = FakeSocket.CONNECTING;
  sent: string[] = [];
  closedByPage = false;
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(data: string) {
    this.sent.push(data);
  }
  close() {
    this.closedByPage = true;
    this.readyState = FakeSocket.CLOSED;
  }
  open() {
    this.readyState = FakeSocket.OPEN;
    act(() => this.onopen?.());
  }
  receive(data: unknown) {
    act(() => this.onmessage?.({ data }));
  }
  drop() {
    this.readyState = FakeSocket.CLOSED;
    act(() => this.onclose?.());
  }
}

function latest(): FakeSocket {
  const s = FakeSocket.all[FakeSocket.all.length - 1];
  if (!s) throw new Error("no socket was opened");
  return s;
}

interface Props {
  sessionId: string;
  epoch: number;
}

function setUp(first: Props = { sessionId: "s-1", epoch: 0 }) {
  const actions: ChatAction[] = [];
  const dispatch = (action: ChatAction) => actions.push(action);
  const signedOut = vi.fn();
  const hook = renderHook((p: Props) => useChatSocket(p.sessionId, p.epoch, dispatch, signedOut), first);
  return { hook, actions, signedOut };
}

beforeEach(() => {
  FakeSocket.all = [];
  vi.useFakeTimers();
  vi.stubGlobal("WebSocket", FakeSocket);
  auth.status.mockReset();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("chatSocketUrl", () => {
  it.each([
    { protocol: "http:", host: "127.0.0.1:8080", url: "ws://127.0.0.1:8080/api/chat/ws?session_id=a%20b%2Fc" },
    { protocol: "https:", host: "example.test", url: "wss://example.test/api/chat/ws?session_id=a%20b%2Fc" },
  ])("$protocol → $url", ({ protocol, host, url }) => {
    expect(chatSocketUrl("a b/c", { protocol, host } as Location)).toBe(url);
  });
});

describe("useChatSocket", () => {
  it("reports the socket's life as actions of its epoch and sends frames only while open", () => {
    const { hook, actions } = setUp({ sessionId: "s-1", epoch: 3 });
    const s = latest();
    expect(s.url).toBe(chatSocketUrl("s-1"));
    expect(hook.current.isOpen()).toBe(false);
    hook.current.send({ type: "message" });
    expect(s.sent).toEqual([]);

    s.open();
    s.receive('{"type":"delta"}');
    s.receive(new ArrayBuffer(2));
    act(() => s.onerror?.());
    expect(actions).toEqual([
      { type: "socketOpen", epoch: 3 },
      { type: "frame", epoch: 3, data: '{"type":"delta"}' },
      { type: "socketError", epoch: 3 },
    ]);
    expect(hook.current.isOpen()).toBe(true);
    hook.current.send({ type: "message", id: "m" });
    expect(s.sent).toEqual(['{"type":"message","id":"m"}']);
    hook.unmount();
  });

  it("reopens the connection a while after it closes", () => {
    const { hook, actions } = setUp();
    const first = latest();
    first.open();
    first.drop();
    expect(actions.at(-1)).toEqual({ type: "socketClose", epoch: 0 });
    act(() => vi.advanceTimersByTime(RECONNECT_DELAY_MS - 1));
    expect(FakeSocket.all).toHaveLength(1);
    act(() => vi.advanceTimersByTime(1));
    expect(FakeSocket.all).toHaveLength(2);
    expect(latest().url).toBe(chatSocketUrl("s-1"));
    // An opened socket that closes is no reason to ask about the sign-in.
    expect(auth.status).not.toHaveBeenCalled();
    hook.unmount();
  });

  it.each([
    { name: "signed out", status: { authenticated: false }, leaves: true },
    { name: "still signed in", status: { authenticated: true }, leaves: false },
  ])("a connection refused before it opened while $name", async ({ status, leaves }) => {
    auth.status.mockResolvedValue(status);
    const { hook, signedOut } = setUp();
    latest().drop();
    await act(async () => {
      await Promise.resolve();
    });
    expect(auth.status).toHaveBeenCalledTimes(1);
    expect(signedOut).toHaveBeenCalledTimes(leaves ? 1 : 0);
    hook.unmount();
  });

  it("closes the old socket for good when the conversation changes or the screen goes", () => {
    const { hook, actions } = setUp({ sessionId: "s-1", epoch: 0 });
    const old = latest();
    old.open();
    hook.rerender({ sessionId: "s-2", epoch: 1 });
    expect(old.closedByPage).toBe(true);
    expect(old.onclose).toBeNull();
    const next = latest();
    expect(next.url).toBe(chatSocketUrl("s-2"));
    // The new socket takes the frames; the old one is no longer written to.
    next.open();
    hook.current.send({ type: "message" });
    expect(old.sent).toEqual([]);
    expect(next.sent).toEqual(['{"type":"message"}']);

    hook.unmount();
    expect(next.closedByPage).toBe(true);
    act(() => vi.advanceTimersByTime(RECONNECT_DELAY_MS * 2));
    expect(FakeSocket.all).toHaveLength(2);
    expect(actions).toEqual([
      { type: "socketOpen", epoch: 0 },
      { type: "socketOpen", epoch: 1 },
    ]);
  });
});
