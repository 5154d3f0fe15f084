// How the conversation list shows and finds its entries.
import type { SessionItem } from "./frames";

const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

// "сегодня", "вчера", else the day ("3 марта"), with the year when it is not
// this one ("3 марта 2025 г."); empty for a time that does not parse. Days
// are the local ones.
export function dayLabel(time: string | undefined, now: Date = new Date()): string {
  if (!time) return "";
  const at = new Date(time);
  if (Number.isNaN(at.getTime())) return "";
  if (sameDay(at, now)) return "сегодня";
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(at, yesterday)) return "вчера";
  const options: Intl.DateTimeFormatOptions = { day: "numeric", month: "long" };
  if (at.getFullYear() !== now.getFullYear()) options.year = "numeric";
  return at.toLocaleDateString("ru-RU", options);
}

// The entries whose title holds every word of `query`, in any letter case
// (ё and е alike); all of them for an empty query.
export function filterSessions(sessions: readonly SessionItem[], query: string): SessionItem[] {
  const fold = (text: string) => text.toLocaleLowerCase("ru-RU").replace(/ё/g, "е");
  const words = fold(query).split(/\s+/).filter(Boolean);
  if (words.length === 0) return [...sessions];
  return sessions.filter((s) => {
    const title = fold(s.title);
    return words.every((w) => title.includes(w));
  });
}

// The backend's address of one conversation.
export function sessionPath(id: string): string {
  return "/api/sessions/" + encodeURIComponent(id);
}
