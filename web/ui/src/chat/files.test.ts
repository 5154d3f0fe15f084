import { describe, expect, test } from "vitest";
import { fileChips, formatSize, isPreviewable, mediaCards, tooLargeText, typeLabel } from "./files";

describe("formatSize", () => {
  test.each([
    [0, "0 Б"],
    [1023, "1023 Б"],
    [1024, "1 КБ"],
    [1536, "1,5 КБ"],
    [10 * 1024 + 600, "11 КБ"],
    [20 * 1024 * 1024, "20 МБ"],
    [3 * 1024 * 1024 * 1024, "3 ГБ"],
  ])("%i bytes read %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("mediaCards", () => {
  const id = "0123456789abcdef0123456789abcdef";
  test("keeps well-formed cards and builds the address itself", () => {
    expect(
      mediaCards([
        { id, name: "график.png", size: 7, type: "image/png", url: "https://elsewhere.example/x" },
        { id: "../../etc", name: "x" },
        { name: "no id" },
        null,
        "text",
      ]),
    ).toEqual([{ id, name: "график.png", size: 7, type: "image/png", url: "/api/media/" + id }]);
  });
  test("fills a missing name, size and type", () => {
    expect(mediaCards([{ id }])).toEqual([{ id, name: "файл", size: 0, type: "", url: "/api/media/" + id }]);
  });
  test("anything but a list is no cards", () => {
    expect(mediaCards({ id })).toEqual([]);
    expect(mediaCards(undefined)).toEqual([]);
  });
});

test("fileChips keeps a size only when it is known", () => {
  expect(
    fileChips([
      { name: "a.csv", path: "uploads/a.csv", size: 4 },
      { name: "b.txt", path: "uploads/b.txt" },
      { name: "c.txt" },
    ]),
  ).toEqual([
    { name: "a.csv", path: "uploads/a.csv", size: 4 },
    { name: "b.txt", path: "uploads/b.txt" },
  ]);
});

test.each([
  ["image/png", true],
  ["image/JPEG", true],
  ["image/webp; charset=binary", true],
  ["image/svg+xml", false],
  ["text/html", false],
  ["application/pdf", false],
])("%s previewable: %s", (type, want) => {
  expect(isPreviewable(type)).toBe(want);
});

test("labels and the size refusal", () => {
  expect(typeLabel("application/pdf", "отчёт.pdf")).toBe("PDF");
  expect(typeLabel("image/png", "без расширения")).toBe("PNG");
  expect(typeLabel("", "x")).toBe("файл");
  expect(tooLargeText("видео.mp4")).toBe("Файл «видео.mp4» больше 20 МБ. Такие файлы передать нельзя.");
});
