// System notifications while the window is not in front: an approval
// question waiting, an answer that has ended. They use the page's
// Notification API; the desktop window grants it to its own page and also
// marks itself as wanting attention when one is shown. A click on a
// notification brings the window forward.

export const TITLE_APPROVAL = "Velmor: нужно ваше разрешение";
export const BODY_APPROVAL = "Агент хочет выполнить действие. Разрешить?";
export const TITLE_ANSWER = "Velmor: ответ готов";
export const BODY_ANSWER_EMPTY = "Помощник закончил.";
// The longest part of an answer a notification shows, in characters.
export const EXCERPT_CHARS = 140;

export type AttentionEvent = "answer" | "approval";

// The parts of the page the notifier uses; the page's own by default.
export interface AttentionHost {
  hidden(): boolean;
  focused(): boolean;
  focusWindow(): void;
  Notification: typeof Notification | undefined;
}

export const pageHost: AttentionHost = {
  hidden: () => document.visibilityState === "hidden",
  focused: () => document.hasFocus(),
  focusWindow: () => window.focus(),
  Notification: typeof Notification === "function" ? Notification : undefined,
};

// Whether the person is looking elsewhere: the page hidden (another tab, a
// minimised window) or its window without the focus.
export function awayFromPage(host: AttentionHost = pageHost): boolean {
  return host.hidden() || !host.focused();
}

// The start of an answer as plain words: Markdown's marks taken out, white
// space made single, cut with "…".
export function answerExcerpt(text: string, limit = EXCERPT_CHARS): string {
  const plain = text
    .replace(/```[^\n]*\n?/g, " ")
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/^\s{0,3}(?:#{1,6}\s+|>\s?|[-*+]\s+|\d+[.)]\s+)/gm, "")
    .replace(/[*_~`]+/g, "")
    .replace(/\s+/g, " ")
    .trim();
  const chars = Array.from(plain);
  return chars.length > limit ? chars.slice(0, limit - 1).join("").trimEnd() + "…" : plain;
}

// What a notification says for an event.
export function attentionMessage(event: AttentionEvent, text: string): { title: string; body: string } {
  if (event === "approval") return { title: TITLE_APPROVAL, body: BODY_APPROVAL };
  const excerpt = answerExcerpt(text);
  return { title: TITLE_ANSWER, body: excerpt === "" ? BODY_ANSWER_EMPTY : excerpt };
}

// Shows notifications for one page. Each kind replaces its own earlier one
// (one tag per kind); all of them close when the person comes back.
export class Notifier {
  private readonly open = new Set<Notification>();

  constructor(private readonly host: AttentionHost = pageHost) {}

  // Whether notifications can be shown without asking first.
  permitted(): boolean {
    return this.host.Notification?.permission === "granted";
  }

  // Asks the browser for permission when it has not been asked yet. Meant
  // for a moment the person acts (sending a message): browsers ignore or
  // hide the question otherwise. The desktop window has granted it already.
  askPermission(): void {
    const N = this.host.Notification;
    if (!N || N.permission !== "default") return;
    try {
      void Promise.resolve(N.requestPermission()).catch(() => {});
    } catch {
      // An old form of the call, or none: no notifications then.
    }
  }

  // Shows the event's notification when the person is away from the page
  // and notifications are allowed; returns whether one was shown.
  notify(event: AttentionEvent, text: string): boolean {
    const N = this.host.Notification;
    if (!N || N.permission !== "granted" || !awayFromPage(this.host)) return false;
    const { title, body } = attentionMessage(event, text);
    let shown: Notification;
    try {
      shown = new N(title, { body, tag: "velmor-" + event, lang: "ru" });
    } catch {
      return false;
    }
    this.open.add(shown);
    shown.onclick = () => {
      this.host.focusWindow();
      shown.close();
    };
    shown.onclose = () => this.open.delete(shown);
    return true;
  }

  // Closes what is still shown: the person is back.
  closeAll(): void {
    for (const n of this.open) n.close();
    this.open.clear();
  }
}
