import { describe, expect, it } from "vitest";
import { describeTool, detailText, storedTools } from "./tools";

describe("the line of a tool call", () => {
  it.each([
    { name: "read_file", args: { path: "notes/a.txt" }, label: "Чтение файла", subject: "notes/a.txt" },
    { name: "write_file", args: { path: "b.md", content: "x" }, label: "Запись файла", subject: "b.md" },
    { name: "edit_file", args: { path: "c.txt" }, label: "Правка файла", subject: "c.txt" },
    { name: "append_file", args: { path: "d.log" }, label: "Дополнение файла", subject: "d.log" },
    { name: "list_dir", args: { path: "." }, label: "Просмотр папки", subject: "." },
    { name: "exec", args: { action: "run", command: "ls -la" }, label: "Команда", subject: "ls -la" },
    { name: "exec", args: { action: "kill", sessionId: "s7" }, label: "Остановка команды", subject: "s7" },
    { name: "web_search", args: { query: "погода" }, label: "Поиск в интернете", subject: "погода" },
    { name: "web_fetch", args: { url: "https://example.com/" }, label: "Загрузка страницы", subject: "https://example.com/" },
    { name: "remove_wallpaper", args: {}, label: "Удаление обоев", subject: "" },
    { name: "send_file", args: { path: "out.pdf" }, label: "Отправка файла", subject: "out.pdf" },
    { name: "mystery", args: { path: "x" }, label: "Инструмент mystery", subject: "" },
  ])("$name $args", ({ name, args, label, subject }) => {
    expect(describeTool(name, JSON.stringify(args))).toEqual({ label, subject });
  });

  it("puts a multi-line command on one line and shortens a long one", () => {
    expect(describeTool("exec", JSON.stringify({ command: "cd /tmp\n  ls" })).subject).toBe("cd /tmp ls");
    const subject = describeTool("web_search", JSON.stringify({ query: "я".repeat(200) })).subject;
    expect(Array.from(subject)).toHaveLength(80);
    expect(subject.endsWith("…")).toBe(true);
  });

  it.each([
    ["not JSON", "{oops"],
    ["an array", "[1]"],
    ["a subject that is not text", JSON.stringify({ path: 5 })],
  ])("gives no subject for arguments that are %s", (_label, text) => {
    expect(describeTool("read_file", text)).toEqual({ label: "Чтение файла", subject: "" });
  });
});

describe("the tool calls of a reopened answer", () => {
  it("keeps well-formed calls and reads odd fields safely", () => {
    expect(
      storedTools([
        { id: "c1", name: "exec", arguments: '{"command":"ls"}', status: "done", detail: "a.txt" },
        { id: "c2", name: "web_fetch", arguments: 7, status: "weird" },
        { id: "c3", name: "read_file", arguments: "{}", status: "" },
        { id: "c4" },
        null,
        "x",
      ]),
    ).toEqual([
      { id: "c1", name: "exec", arguments: '{"command":"ls"}', status: "done", detail: "a.txt" },
      { id: "c2", name: "web_fetch", arguments: "{}", status: "error", detail: "" },
      { id: "c3", name: "read_file", arguments: "{}", status: "cancelled", detail: "" },
    ]);
    expect(storedTools(undefined)).toEqual([]);
  });
});

describe("the detail of a tool call", () => {
  it.each([
    ["a fenced diff", "File edited: a.txt\n```diff\n-один\n+два\n```", "File edited: a.txt\n-один\n+два"],
    ["plain output", "a.txt\nb.txt\n", "a.txt\nb.txt"],
    ["a fence inside a line stays", "see ```x``` here", "see ```x``` here"],
  ])("%s", (_label, detail, shown) => {
    expect(detailText(detail)).toBe(shown);
  });
});
