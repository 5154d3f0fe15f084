import { describe, expect, it } from "vitest";
import type { SessionItem } from "./frames";
import { dayLabel, filterSessions } from "./sessions";

describe("dayLabel", () => {
  // Local noon, 5 March 2026.
  const now = new Date(2026, 2, 5, 12, 0, 0);
  const local = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m, d, h, min).toISOString();
  it.each([
    { name: "earlier today", time: local(2026, 2, 5, 0, 1), label: "сегодня" },
    { name: "late yesterday", time: local(2026, 2, 4, 23, 59), label: "вчера" },
    { name: "early yesterday", time: local(2026, 2, 4, 0, 0), label: "вчера" },
    { name: "the day before", time: local(2026, 2, 3, 18), label: "3 марта" },
    { name: "yesterday across a month", time: local(2026, 1, 28, 9), label: "28 февраля" },
    { name: "another year", time: local(2025, 11, 31, 9), label: "31 декабря 2025 г." },
    { name: "no time", time: "", label: "" },
    { name: "a time that does not parse", time: "вчера", label: "" },
  ])("$name", ({ time, label }) => {
    expect(dayLabel(time, now)).toBe(label);
  });

  it("yesterday on the first of a month", () => {
    expect(dayLabel(new Date(2026, 2, 31, 22).toISOString(), new Date(2026, 3, 1, 8))).toBe("вчера");
  });
});

describe("filterSessions", () => {
  const list: SessionItem[] = [
    { id: "1", title: "План отпуска в Италии", message_count: 4 },
    { id: "2", title: "Ёлка и подарки", message_count: 2 },
    { id: "3", title: "Отчёт за март", message_count: 6 },
  ];
  it.each([
    { name: "an empty query keeps all", query: "  ", ids: ["1", "2", "3"] },
    { name: "any letter case", query: "ИТАЛ", ids: ["1"] },
    { name: "ё and е alike", query: "елка", ids: ["2"] },
    { name: "every word, in any order", query: "март отчет", ids: ["3"] },
    { name: "a word missing", query: "отпуск франция", ids: [] },
  ])("$name", ({ query, ids }) => {
    expect(filterSessions(list, query).map((s) => s.id)).toEqual(ids);
  });
});
