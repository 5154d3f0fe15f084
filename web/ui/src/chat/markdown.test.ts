import { describe, expect, it } from "vitest";
import { BlockSplitter, blocksHtml, markdownHtml, planDraw } from "./markdown";

const splitBlocks = (text: string) => new BlockSplitter().split(text);

// What the drawer keeps on screen, with HTML text in place of nodes.
interface Drawn {
  keys: string[];
  html: string;
}

// Streams `text` in pieces of `step` characters through one BlockSplitter
// and planDraw the way the drawer does. After every piece the kept and redrawn
// groups must read exactly like the whole text parsed at once. Returns how
// many blocks each draw redrew.
function stream(text: string, step: number): number[] {
  let drawn: Drawn[] = [];
  const redrawn: number[] = [];
  const splitter = new BlockSplitter();
  for (let end = step; ; end += step) {
    const shown = text.slice(0, Math.min(end, text.length));
    const blocks = splitter.split(shown);
    const keys = blocks.map((b) => b.key);
    const plan = planDraw(
      drawn.map((d) => d.keys),
      keys,
    );
    drawn = drawn.slice(0, plan.keep);
    let count = 0;
    for (const [start, stop] of plan.groups) {
      drawn.push({ keys: keys.slice(start, stop), html: blocksHtml(blocks.slice(start, stop)) });
      count += stop - start;
    }
    redrawn.push(count);
    expect(drawn.map((d) => d.html).join(""), `after ${shown.length} characters`).toBe(markdownHtml(shown));
    if (shown.length === text.length) return redrawn;
  }
}

const answers = [
  {
    name: "paragraphs, a list that turns loose, a heading",
    text: "Первый абзац с **жирным** и `кодом`.\nВторая строка.\n\n- один\n- два\n\n- три\n\n## Итог\nТекст после.",
  },
  {
    name: "a code fence that stays open for a while, then a table",
    text: "Код:\n\n```js\nconst a = 1;\n\nconst b = 2;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n\nКонец.",
  },
  {
    name: "a paragraph that becomes a setext heading, a quote, a rule",
    text: "Заголовок\n=========\n\n> цитата\n> ещё\n\n---\n\n1. раз\n2. два\n",
  },
  {
    name: "a link whose definition comes at the end",
    text: "См. [документацию][docs] и [сайт](https://example.com).\n\nДалее.\n\n[docs]: https://example.com/docs",
  },
  {
    name: "a definition that stops being one, and one inside a quote",
    text: "Текст [x] и [q].\n\n> [q]: https://example.com/q\n\n[x]: https://example.com \"t\" хвост\n\nдальше [x]\n\n[x]: https://example.com/x",
  },
  {
    name: "indented lines after a paragraph, a list item with a second paragraph",
    text: "Абзац\n    не код\n\n    код\n\n1. пункт\n\n   продолжение\n2. второй\n\n   код в пункте\n\nконец",
  },
  {
    name: "Windows line ends",
    text: "Строка\r\nещё\r\n\r\n- a\r\n- b\r\n",
  },
  {
    name: "raw HTML that spans blocks",
    text: "<div>\n\n*внутри*\n\n</div>\n\nи <b>жирный\n\nабзац</b> после",
  },
];

describe("a streamed answer drawn block by block", () => {
  it.each(answers)("$name reads like the whole text at every step", ({ text }) => {
    for (const step of [1, 4, 10]) stream(text, step);
  });

  it("random mixes of block syntax read like the whole text at every step", () => {
    const lines = [
      "# h", "- item", "  continuation", "1. x", "   para in item", "> quote", "> - q item", "```", "    code",
      "| a | b |", "|---|---|", "[x]: https://e.com/x", "[x]: not a url here", "text [x] and *em* [y][]",
      '[y]: https://e.com/y "t"', "", "", "===", "---", "  - nested", "plain words", "text\\", "~~~", "a < b > c",
    ];
    // A fixed seed: the same documents on every run.
    let seed = 12345;
    const pick = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    for (let doc = 0; doc < 200; doc++) {
      const text = Array.from({ length: 3 + pick(20) }, () => lines[pick(lines.length)]).join("\n");
      stream(text, 1 + pick(6));
    }
  });

  it("a growing last paragraph redraws that paragraph only", () => {
    const head = "# Ответ\n\n" + "Абзац номер один.\n\n".repeat(30);
    const redrawn = stream(head + "последний абзац растёт ".repeat(20), 7);
    // The early draws build the head; once it is complete, each draw
    // touches one block.
    const settled = redrawn.slice(Math.ceil(head.length / 7) + 1);
    expect(settled.length).toBeGreaterThan(10);
    expect(settled.every((n) => n === 1)).toBe(true);
  });

  it("a link definition that arrives late redraws the blocks that use it", () => {
    const before = splitBlocks("См. [док][d].\n\nДалее.\n\n[d]");
    const after = splitBlocks("См. [док][d].\n\nДалее.\n\n[d]: https://example.com");
    expect(after[0].key).not.toBe(before[0].key);
    expect(planDraw([before.map((b) => b.key)], after.map((b) => b.key)).keep).toBe(0);
    expect(blocksHtml(after)).toContain('<a href="https://example.com">док</a>');
  });

  it.each([
    { name: "an HTML block", text: "<div>\n\nтекст\n\n</div>" },
    { name: "an inline tag left open", text: "a <b>жирный\n\nдальше</b>" },
  ])("$name keeps the answer in one block, drawn as a whole", ({ text }) => {
    const blocks = splitBlocks(text);
    expect(blocks).toHaveLength(1);
    expect(blocksHtml(blocks)).toBe(markdownHtml(text));
    // Also when the HTML comes into a text that streams.
    const splitter = new BlockSplitter();
    expect(splitter.split("Начало.\n\nещё абзац\n\n")).toHaveLength(2);
    expect(splitter.split("Начало.\n\nещё абзац\n\n" + text)).toHaveLength(1);
  });

  it("a continued text reads only its end: the earlier blocks keep their tokens", () => {
    const splitter = new BlockSplitter();
    const before = splitter.split("# Заголовок\n\nпервый абзац\n\nвторой");
    const after = splitter.split("# Заголовок\n\nпервый абзац\n\nвторой абзац\n\nтретий");
    expect(after.map((b) => b.tokens[0].type)).toEqual(["heading", "paragraph", "paragraph", "paragraph"]);
    expect(after[0].tokens[0]).toBe(before[0].tokens[0]);
    expect(after[1].tokens[0]).toBe(before[1].tokens[0]);
    // A text that does not continue the last one is read afresh.
    const other = splitter.split("# Заголовок\n\nдругой");
    expect(other[0].tokens[0]).not.toBe(before[0].tokens[0]);
  });

  it("a less-than sign that is not HTML leaves the blocks apart", () => {
    expect(splitBlocks("1 < 2\n\n3 > 2")).toHaveLength(2);
  });
});

describe("planDraw", () => {
  it.each([
    { name: "nothing drawn yet", drawn: [], next: ["a", "b", "c"], keep: 0, groups: [[0, 2], [2, 3]] },
    { name: "a single block", drawn: [], next: ["a"], keep: 0, groups: [[0, 1]] },
    { name: "the last block grew", drawn: [["a", "b"], ["c"]], next: ["a", "b", "c2"], keep: 1, groups: [[2, 3]] },
    {
      name: "the last block is complete and a new one started",
      drawn: [["a", "b"], ["c"]],
      next: ["a", "b", "c", "d"],
      keep: 2,
      groups: [[3, 4]],
    },
    {
      name: "the last block changed and a new one started",
      drawn: [["a", "b"], ["c"]],
      next: ["a", "b", "c2", "d"],
      keep: 1,
      groups: [[2, 3], [3, 4]],
    },
    { name: "a change inside a group redraws it all", drawn: [["a", "b"], ["c"]], next: ["a", "x", "c"], keep: 0, groups: [[0, 2], [2, 3]] },
    { name: "nothing changed", drawn: [["a"], ["b"]], next: ["a", "b"], keep: 2, groups: [] },
    { name: "fewer blocks than drawn", drawn: [["a"], ["b"], ["c"]], next: ["a"], keep: 1, groups: [] },
    { name: "a group cut short", drawn: [["a", "b"]], next: ["a"], keep: 0, groups: [[0, 1]] },
    { name: "empty text", drawn: [["a"]], next: [], keep: 0, groups: [] },
  ])("$name", ({ drawn, next, keep, groups }) => {
    expect(planDraw(drawn, next)).toEqual({ keep, groups });
  });
});
