// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { highlightCode, languageOf, loadLanguage, MAX_HIGHLIGHT_CHARS } from "./highlight";
import { COPY_CODE_CLASS, MarkdownDrawer } from "./markdown";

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
});
