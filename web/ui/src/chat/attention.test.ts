import { describe, expect, it } from "vitest";
import {
  BODY_ANSWER_EMPTY,
  BODY_APPROVAL,
  Notifier,
  TITLE_ANSWER,
  TITLE_APPROVAL,
  answerExcerpt,
  type AttentionHost,
} from "./attention";

// A stand-in for the browser's Notification that records what is shown.
function fakeNotifications(permission: NotificationPermission) {
  const shown: FakeNotification[] = [];
  class FakeNotification {
    static permission = permission;
    static requests = 0;
    static requestPermission() {
      FakeNotification.requests += 1;
      return Promise.resolve(permission);
    }
    onclick: (() => void) | null = null;
    onclose: (() => void) | null = null;
    closed = false;
    constructor(
      readonly title: string,
      readonly options: NotificationOptions,
    ) {
      shown.push(this);
    }
    close() {
      this.closed = true;
      this.onclose?.();
    }
  }
  return { N: FakeNotification, shown };
}

function host(N: unknown, state: { hidden: boolean; focused: boolean }, focusCalls: string[] = []): AttentionHost {
  return {
    hidden: () => state.hidden,
    focused: () => state.focused,
    focusWindow: () => focusCalls.push("focus"),
    Notification: N as typeof Notification,
  };
}

describe("Notifier", () => {
  it.each([
    { name: "page hidden", hidden: true, focused: false, permission: "granted", shows: true },
    { name: "window without focus", hidden: false, focused: false, permission: "granted", shows: true },
    { name: "person looking at the page", hidden: false, focused: true, permission: "granted", shows: false },
    { name: "permission not given yet", hidden: true, focused: false, permission: "default", shows: false },
    { name: "permission refused", hidden: true, focused: false, permission: "denied", shows: false },
  ] as const)("$name", ({ hidden, focused, permission, shows }) => {
    const { N, shown } = fakeNotifications(permission);
    const notifier = new Notifier(host(N, { hidden, focused }));
    expect(notifier.notify("approval", "rm -rf /tmp/x")).toBe(shows);
    expect(shown).toHaveLength(shows ? 1 : 0);
  });

  it("says what waits without the command, and a click brings the window forward", () => {
    const { N, shown } = fakeNotifications("granted");
    const focus: string[] = [];
    const notifier = new Notifier(host(N, { hidden: true, focused: false }, focus));
    notifier.notify("approval", "rm -rf /secret");
    expect(shown[0].title).toBe(TITLE_APPROVAL);
    expect(shown[0].options).toMatchObject({ body: BODY_APPROVAL, tag: "velmor-approval" });
    shown[0].onclick?.();
    expect(focus).toEqual(["focus"]);
    expect(shown[0].closed).toBe(true);
  });

  it("an answer shows its start; the person coming back closes what is open", () => {
    const { N, shown } = fakeNotifications("granted");
    const notifier = new Notifier(host(N, { hidden: true, focused: false }));
    notifier.notify("answer", "## Итог\n\n**Готово**: файл `a.txt` записан.");
    notifier.notify("answer", "   ");
    expect(shown.map((n) => [n.title, n.options.body, n.options.tag])).toEqual([
      [TITLE_ANSWER, "Итог Готово: файл a.txt записан.", "velmor-answer"],
      [TITLE_ANSWER, BODY_ANSWER_EMPTY, "velmor-answer"],
    ]);
    notifier.closeAll();
    expect(shown.every((n) => n.closed)).toBe(true);
  });

  it("asks for permission only while the browser has not been asked", () => {
    for (const [permission, asks] of [["default", 1], ["granted", 0], ["denied", 0]] as const) {
      const { N } = fakeNotifications(permission);
      new Notifier(host(N, { hidden: false, focused: true })).askPermission();
      expect(N.requests, permission).toBe(asks);
    }
  });

  it("without the Notification API nothing is shown and nothing fails", () => {
    const notifier = new Notifier(host(undefined, { hidden: true, focused: false }));
    expect(notifier.notify("answer", "x")).toBe(false);
    expect(() => notifier.askPermission()).not.toThrow();
  });
});

describe("answerExcerpt", () => {
  it.each([
    ["Привет!", "Привет!"],
    ["- один\n- два", "один два"],
    ["[сайт](https://example.com) и ![картинка](https://x/p.png)", "сайт и картинка"],
    ["```python\nprint(1)\n```", "print(1)"],
    ["> цитата\n1. пункт", "цитата пункт"],
    ["а".repeat(200), "а".repeat(139) + "…"],
  ])("%j → %j", (text, excerpt) => {
    expect(answerExcerpt(text)).toBe(excerpt);
  });
});
