import { describe, expect, it } from "vitest";
import { conversationMarkdown, exportFileName, exportMessages, toolLine } from "./export";

// A reopened conversation as GET /api/sessions/{id} gives it.
const BODY = {
  id: "c1",
  title: "Отпуск",
  messages: [
    { role: "user", content: "Покажи файлы\r\nв папке", created_at: "2026-03-01T10:00:00Z" },
    {
      role: "assistant",
      content: "Вот они:\n\n```\na.txt\n```\n\n",
      created_at: "2026-03-01T10:00:05Z",
      tools: [
        { id: "t1", name: "exec", arguments: '{"command":"ls `pwd`"}', status: "done", detail: "a.txt" },
        { id: "t2", name: "read_file", arguments: '{"path":"/etc/hosts"}', status: "refused", detail: "" },
      ],
    },
    // A turn that ended with tool calls only.
    { role: "assistant", content: "", tools: [{ id: "t3", name: "web_search", arguments: "{}", status: "" }] },
    { role: "system", content: "не для человека" },
    null,
    { role: "user", content: 5 },
  ],
};

const at = (time: string | undefined) => (time ? "в " + time.slice(11, 16) : "");

describe("conversationMarkdown", () => {
  it("writes a heading, each message under who wrote it, tool calls as lines", () => {
    expect(conversationMarkdown("Отпуск", exportMessages(BODY), at)).toBe(
      [
        "# Отпуск",
        "### Вы · в 10:00",
        "Покажи файлы\nв папке",
        "### Помощник · в 10:00",
        "- Команда `` ls `pwd` `` — готово\n- Чтение файла `/etc/hosts` — отказано",
        "Вот они:\n\n```\na.txt\n```",
        "### Помощник",
        "- Поиск в интернете — отменено",
        "### Вы",
      ].join("\n\n") + "\n",
    );
  });

  it.each([
    ["", "# Диалог\n"],
    ["  две\nстроки  ", "# две строки\n"],
    ["## уже заголовок", "# уже заголовок\n"],
  ])("title %j → %j", (title, heading) => {
    expect(conversationMarkdown(title, [])).toBe(heading);
  });

  it("a body without messages gives none", () => {
    expect(exportMessages(null)).toEqual([]);
    expect(exportMessages({ messages: "x" })).toEqual([]);
  });

  it("a subject that starts with a backtick is padded inside its code span", () => {
    expect(toolLine({ id: "", name: "exec", arguments: '{"command":"`x`"}', status: "error", detail: "" })).toBe(
      "- Команда `` `x` `` — ошибка",
    );
  });
});

describe("exportFileName", () => {
  it.each([
    ["Отпуск 2026", "Отпуск 2026.md"],
    ['a/b\\c:d*e?f"g<h>i|j', "a b c d e f g h i j.md"],
    ["..скрытый.", "скрытый.md"],
    ["строка\nвторая\tтретья", "строка вторая третья.md"],
    ["", "Диалог.md"],
    ["///", "Диалог.md"],
    ["я".repeat(100), "я".repeat(80) + ".md"],
  ])("%j → %j", (title, name) => {
    expect(exportFileName(title)).toBe(name);
  });
});
