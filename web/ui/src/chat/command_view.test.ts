import { describe, expect, it } from "vitest";
import { commandLines, lineCountText, revealInvisible, type Piece } from "./command_view";

// Marks in brackets, so a test sees where each piece begins and ends.
const show = (pieces: Piece[]) => pieces.map((p) => (p.mark ? "[" + p.text + "]" : p.text)).join("");

describe("hidden characters made visible", () => {
  it.each([
    { name: "plain text and spaces stay as they are", text: "ls -la  /tmp ёжик", shown: "ls -la  /tmp ёжик" },
    { name: "right-to-left override", text: "echo \u202Egnp.exe", shown: "echo [⟨U+202E⟩]gnp.exe" },
    { name: "left-to-right override and pop", text: "a\u202Db\u202Cc", shown: "a[⟨U+202D⟩]b[⟨U+202C⟩]c" },
    { name: "embeddings", text: "\u202A\u202B", shown: "[⟨U+202A⟩][⟨U+202B⟩]" },
    {
      name: "isolates",
      text: "\u2066a\u2067b\u2068c\u2069",
      shown: "[⟨U+2066⟩]a[⟨U+2067⟩]b[⟨U+2068⟩]c[⟨U+2069⟩]",
    },
    { name: "direction marks", text: "x\u200Ey\u200Fz\u061C", shown: "x[⟨U+200E⟩]y[⟨U+200F⟩]z[⟨U+061C⟩]" },
    {
      name: "zero-width characters",
      text: "r\u200Bm\u200C-\u200Dr\u2060f",
      shown: "r[⟨U+200B⟩]m[⟨U+200C⟩]-[⟨U+200D⟩]r[⟨U+2060⟩]f",
    },
    { name: "byte-order mark", text: "\uFEFFid", shown: "[⟨U+FEFF⟩]id" },
    { name: "soft hyphen", text: "r\u00ADm", shown: "r[⟨U+00AD⟩]m" },
    { name: "tab, carriage return, escape", text: "a\tb\rc\u001B[2J", shown: "a[⟨TAB⟩]b[⟨CR⟩]c[⟨ESC⟩][2J" },
    { name: "NUL, bell, backspace, delete", text: "\u0000\u0007\b\u007F", shown: "[⟨NUL⟩][⟨BEL⟩][⟨BS⟩][⟨DEL⟩]" },
    { name: "vertical tab, form feed, unit separator", text: "a\u000Bb\u000Cc\u001F", shown: "a[⟨VT⟩]b[⟨FF⟩]c[⟨US⟩]" },
    { name: "C1 controls", text: "a\u0085b\u009Bc", shown: "a[⟨U+0085⟩]b[⟨U+009B⟩]c" },
    { name: "line and paragraph separators", text: "a\u2028b\u2029c", shown: "a[⟨U+2028⟩]b[⟨U+2029⟩]c" },
    {
      name: "spaces that are not the space",
      text: "rm\u00A0-rf\u2003/\u3000x\u202F",
      shown: "rm[⟨U+00A0⟩]-rf[⟨U+2003⟩]/[⟨U+3000⟩]x[⟨U+202F⟩]",
    },
    { name: "Hangul filler", text: "a\u3164b", shown: "a[⟨U+3164⟩]b" },
    { name: "variation selector", text: "a\uFE0Fb", shown: "a[⟨U+FE0F⟩]b" },
    { name: "tag characters, above the BMP", text: "a\u{E0041}b", shown: "a[⟨U+E0041⟩]b" },
    { name: "private use", text: "a\uE000b", shown: "a[⟨U+E000⟩]b" },
    { name: "a lone surrogate", text: "a\uD800b", shown: "a[⟨U+D800⟩]b" },
    { name: "unassigned code point", text: "a\u{10FFFE}", shown: "a[⟨U+10FFFE⟩]" },
    // The marks' own characters written in the text cannot pass for marks.
    { name: "a control picture written out", text: "a␊b", shown: "a[⟨U+240A⟩]b" },
    { name: "the line-end mark written out", text: "a↵b", shown: "a[⟨U+21B5⟩]b" },
    { name: "a mark written out", text: "⟨U+202E⟩", shown: "[⟨U+27E8⟩]U+202E[⟨U+27E9⟩]" },
    { name: "visible non-Latin text and emoji", text: "echo 日本 ✓ 🙂 é", shown: "echo 日本 ✓ 🙂 é" },
  ])("$name", ({ text, shown }) => {
    expect(show(revealInvisible(text))).toBe(shown);
  });

  it("joins each run of plain text into one piece", () => {
    expect(revealInvisible("ab\u202Ecd")).toEqual([
      { text: "ab", mark: false },
      { text: "⟨U+202E⟩", mark: true },
      { text: "cd", mark: false },
    ]);
    expect(revealInvisible("")).toEqual([]);
  });
});

describe("the lines of a command", () => {
  it.each([
    { name: "one line", command: "ls -la", lines: ["ls -la"] },
    { name: "empty", command: "", lines: [""] },
    { name: "two lines", command: "cd /tmp\nls", lines: ["cd /tmp[↵]", "ls"] },
    { name: "a closing line feed opens no empty line", command: "ls\n", lines: ["ls[↵]"] },
    { name: "only a line feed", command: "\n", lines: ["[↵]"] },
    { name: "blank lines between", command: "a\n\n\nb", lines: ["a[↵]", "[↵]", "[↵]", "b"] },
    { name: "two closing line feeds", command: "a\n\n", lines: ["a[↵]", "[↵]"] },
    { name: "CR LF keeps the CR in its line", command: "a\r\nb", lines: ["a[⟨CR⟩][↵]", "b"] },
    { name: "a lone CR does not break the line", command: "ls\r; rm x", lines: ["ls[⟨CR⟩]; rm x"] },
    {
      name: "hidden characters on several lines",
      command: "echo \u202Ea\n\u200Bb",
      lines: ["echo [⟨U+202E⟩]a[↵]", "[⟨U+200B⟩]b"],
    },
  ])("$name", ({ command, lines }) => {
    expect(commandLines(command).map(show)).toEqual(lines);
  });

  it("keeps every line of a command padded with line feeds", () => {
    const lines = commandLines("ls -la" + "\n".repeat(40) + "; touch x");
    expect(lines).toHaveLength(41);
    expect(show(lines[0])).toBe("ls -la[↵]");
    expect(lines.slice(1, 40).every((l) => show(l) === "[↵]")).toBe(true);
    expect(show(lines[40])).toBe("; touch x");
  });
});

describe("the line count", () => {
  it.each([
    [1, "Команда из 1 строки"],
    [2, "Команда из 2 строк"],
    [4, "Команда из 4 строк"],
    [5, "Команда из 5 строк"],
    [11, "Команда из 11 строк"],
    [21, "Команда из 21 строки"],
    [22, "Команда из 22 строк"],
    [41, "Команда из 41 строки"],
    [42, "Команда из 42 строк"],
    [111, "Команда из 111 строк"],
    [1001, "Команда из 1001 строки"],
  ])("%i", (n, text) => {
    expect(lineCountText(n)).toBe(text);
  });
});
