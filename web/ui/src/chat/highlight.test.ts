// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { highlightCode, languageOf, LINE_GROUP_CLASS, loadLanguage, MAX_HIGHLIGHT_CHARS } from "./highlight";
import { COPY_CODE_CLASS, LIVE_HIGHLIGHT_CHARS, MarkdownDrawer } from "./markdown";

describe("languageOf", () => {
  it.each([
    ["python", "python"],
    ["py", "python"],
    ["Python3", "python"],
    ["  js  ", "javascript"],
    ["ts title=a.ts", "typescript"],
    ["c++", "cpp"],
    ["sh", "bash"],
    ["html", "xml"],
    ["yml", "yaml"],
    ["", ""],
    [undefined, ""],
    ["brainfuck", ""],
    ["constructor", ""],
    ["__proto__", ""],
  ])("%j → %j", (info, name) => {
    expect(languageOf(info)).toBe(name);
  });
});

// Draws an answer into an element of the page and waits until every block
// whose language is offered has been coloured.
async function drawn(text: string): Promise<HTMLElement> {
  const target = document.createElement("div");
  document.body.appendChild(target);
  new MarkdownDrawer(target).draw(text);
  await Promise.all(["python", "javascript", "bash"].map(loadLanguage));
  await new Promise((resolve) => setTimeout(resolve, 0));
  return target;
}

describe("code blocks of answers", () => {
  it("a Python block is coloured; its text and copy button stay as they were", async () => {
    const code = 'def greet(name):\n    # привет\n    return f"Привет, {name}" + str(42)\n';
    const root = await drawn("Пример:\n\n```python\n" + code + "```\n");
    const block = root.querySelector("pre code") as HTMLElement;
    expect(block.textContent).toBe(code);
    const kinds = Array.from(block.querySelectorAll("span")).map((s) => s.className);
    expect(kinds).toEqual(expect.arrayContaining(["hljs-keyword", "hljs-comment", "hljs-string", "hljs-number", "hljs-built_in"]));
    expect(block.querySelector(".hljs-keyword")?.textContent).toBe("def");
    // The copy button still comes after the code and holds icons only.
    const button = root.querySelector("pre")?.lastElementChild;
    expect(button?.classList.contains(COPY_CODE_CLASS)).toBe(true);
    expect(button?.textContent).toBe("");
    expect(button?.querySelectorAll("svg")).toHaveLength(2);
  });

  it("markup inside code stays text, whatever it imitates", async () => {
    const code = '<span class="copy-code" onclick="x()">x</span><img src=x onerror=alert(1)>';
    const root = await drawn("```html\n" + code + "\n```\n\n```js\nconst s = '</span><b>';\n```");
    const blocks = root.querySelectorAll("pre code");
    expect(blocks[0].textContent).toBe(code + "\n");
    expect(blocks[1].textContent).toBe("const s = '</span><b>';\n");
    for (const element of Array.from(root.querySelectorAll("pre code *"))) {
      expect(element.localName).toBe("span");
      expect(Array.from(element.attributes).map((a) => a.name)).toEqual(["class"]);
      for (const name of Array.from(element.classList)) expect(name).toMatch(/^(hljs-|language-)|^[a-z]+_+$/);
    }
    expect(root.querySelector("img, b, [onclick]")).toBeNull();
    expect(root.querySelectorAll("." + COPY_CODE_CLASS)).toHaveLength(2);
  });

  it("blocks without a language, in one not offered, or too long stay plain", async () => {
    const long = "x = 1\n".repeat(Math.ceil(MAX_HIGHLIGHT_CHARS / 6) + 1);
    const root = await drawn("```\nif a: pass\n```\n\n```cobol\nDISPLAY 'A'.\n```\n\n```python\n" + long + "```");
    const blocks = root.querySelectorAll("pre code");
    expect(blocks).toHaveLength(3);
    for (const block of Array.from(blocks)) expect(block.children).toHaveLength(0);
    expect(blocks[2].textContent).toBe(long);
  });

  it("a block whose language was still loading is coloured when it arrives, if still shown", async () => {
    // Ruby is loaded by no other test here.
    const shown = document.createElement("code");
    shown.textContent = "puts 'hi' if true";
    const pre = document.createElement("pre");
    pre.appendChild(shown);
    document.body.appendChild(pre);
    const gone = document.createElement("code");
    gone.textContent = "puts 'bye'";
    highlightCode(shown, "ruby");
    highlightCode(gone, "ruby");
    expect(shown.children).toHaveLength(0);
    await loadLanguage("ruby");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(shown.querySelector(".hljs-string")?.textContent).toBe("'hi'");
    expect(shown.textContent).toBe("puts 'hi' if true");
    expect(gone.children).toHaveLength(0);
  });

  it("a streamed block is coloured at each draw and ends coloured like the whole text", async () => {
    await loadLanguage("python");
    const text = "```python\nfor i in range(3):\n    print(i)\n```\nконец";
    const target = document.createElement("div");
    document.body.appendChild(target);
    const drawer = new MarkdownDrawer(target);
    for (let end = 12; end < text.length; end += 7) {
      drawer.draw(text.slice(0, end));
      const code = target.querySelector("pre code");
      if (code?.textContent?.startsWith("for ")) expect(code.querySelector(".hljs-keyword")?.textContent).toBe("for");
    }
    drawer.draw(text);
    const whole = await drawn(text);
    expect(target.querySelector("pre code")?.innerHTML).toBe(whole.querySelector("pre code")?.innerHTML);
  });

  it("while streaming, a growing block is coloured as it grows and ends like the whole text coloured", async () => {
    await loadLanguage("python");
    const lines = [
      "import os\n",
      'def f(x):\n    """Документация\n    на две строки."""\n',
      "    return {'a': [x * 2 for x in range(10)]}  # комментарий\n",
      "\n",
      "class A(B):\n    pass\n",
    ];
    let body = "";
    for (let i = 0; body.length < LIVE_HIGHLIGHT_CHARS + 1000; i++) body += lines[i % lines.length];
    const text = "Код:\n\n```python\n" + body + "```\n";
    const target = document.createElement("div");
    document.body.appendChild(target);
    const drawer = new MarkdownDrawer(target);
    drawer.setStreaming(true);
    const code = () => target.querySelector("pre code") as HTMLElement;
    for (let end = 20, step = 0; end <= text.length; end += 101, step++) {
      drawer.draw(text.slice(0, end));
      const shown = code();
      // Past the first line the block is coloured at every draw, long as
      // it gets (its last line included), and its text is the answer's.
      if (shown && (shown.textContent ?? "").length > 20) {
        expect(shown.querySelector(".hljs-keyword"), `at ${end}`).not.toBeNull();
        if (step % 10 === 0) {
          const alone = document.createElement("div");
          new MarkdownDrawer(alone).draw(text.slice(0, end));
          expect(shown.textContent, `at ${end}`).toBe(alone.querySelector("pre code")?.textContent);
        }
      }
    }
    drawer.draw(text);
    drawer.setStreaming(false);
    // Its finished lines were grouped as it grew; without the groups it is
    // the whole text coloured at once.
    const groups = Array.from(code().querySelectorAll("." + LINE_GROUP_CLASS));
    expect(groups.length).toBeGreaterThan(1);
    for (const group of groups) {
      expect(group.parentElement).toBe(code());
      expect(group.textContent?.endsWith("\n")).toBe(true);
      group.replaceWith(...Array.from(group.childNodes));
    }
    code().normalize();
    const whole = await drawn(text);
    expect(code().innerHTML).toBe(whole.querySelector("pre code")?.innerHTML);
    // A guard for a slow machine: the page's DOM here is jsdom's, far
    // slower than a browser's.
  }, 120_000);

  it("while streaming, a long block closed in the same draw as the text after it is kept, not coloured again", async () => {
    await loadLanguage("python");
    const body = "def f(x):\n    return x + 1\n".repeat(Math.ceil(LIVE_HIGHLIGHT_CHARS / 27) + 1);
    const open = "Код:\n\n```python\n" + body;
    const target = document.createElement("div");
    document.body.appendChild(target);
    const drawer = new MarkdownDrawer(target);
    drawer.setStreaming(true);
    // Grown from a short start, so it is coloured as it grows.
    for (let end = 40; end < open.length; end += 500) drawer.draw(open.slice(0, end));
    drawer.draw(open);
    const code = target.querySelector("pre code") as HTMLElement;
    expect(code.querySelector(".hljs-keyword")).not.toBeNull();
    // The closing fence arrives in two pieces: its start is a line of the
    // open block for one draw.
    drawer.draw(open + "``");
    expect(target.querySelector("pre code")).toBe(code);
    drawer.draw(open + "```\n\nконец");
    expect(target.querySelector("pre code")).toBe(code);
    expect(code.textContent).toBe(body);
    expect(target.lastElementChild?.textContent).toBe("конец");
    drawer.setStreaming(false);
    expect(target.querySelectorAll("pre")).toHaveLength(1);
    expect(target.querySelector("pre code")).toBe(code);
  }, 120_000);

  it("while streaming, a long block first seen whole stays plain until the answer is over", async () => {
    await loadLanguage("python");
    const long = "def f(x):\n    return x + 1\n".repeat(Math.ceil(LIVE_HIGHLIGHT_CHARS / 27) + 1);
    const target = document.createElement("div");
    document.body.appendChild(target);
    const drawer = new MarkdownDrawer(target);
    drawer.setStreaming(true);
    const earlier = "```python\nimport os\n```\n\n";
    const codes = () => Array.from(target.querySelectorAll("pre code"));
    drawer.draw(earlier + "```python\n" + long);
    expect(codes()[0].querySelector(".hljs-keyword")?.textContent).toBe("import");
    expect(codes()[1].children).toHaveLength(0);
    drawer.draw(earlier + "```python\n" + long + "y = 2\n");
    expect(codes()[1].children).toHaveLength(0);

    drawer.setStreaming(false);
    expect(codes()[1].querySelector(".hljs-keyword")?.textContent).toBe("def");
    expect(codes()[1].textContent).toBe(long + "y = 2\n");
    // Drawn again after the stream (a reopened conversation), it is
    // coloured at once.
    const again = document.createElement("div");
    document.body.appendChild(again);
    new MarkdownDrawer(again).draw("```python\n" + long);
    expect(again.querySelector("pre code .hljs-keyword")?.textContent).toBe("def");
  });
});
