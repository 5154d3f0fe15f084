import DOMPurify from "dompurify";
import { Lexer, Marked, type Links, type Token, type Tokens } from "marked";
import { isOpenableUrl } from "../links";
import { iconElement } from "../icons";
import { colouredFor, extendColouring, highlightCode, languageOf } from "./highlight";

// An answer comes from the model and may carry whatever a page it read told
// it to write. It is drawn as Markdown only: raw HTML shows as the text it
// is, links lead only to addresses the opener accepts, images load nothing
// (they become links), task-list boxes are characters, not form controls.
function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function linkHtml(href: string, title: string | null | undefined, inner: string): string {
  const t = title ? ` title="${escapeHtml(title)}"` : "";
  return `<a href="${escapeHtml(href)}"${t}>${inner}</a>`;
}

// GitHub-flavoured Markdown, a single line break is a line break.
const markdown = new Marked({ gfm: true, breaks: true });
markdown.use({
  renderer: {
    html(token: Tokens.HTML | Tokens.Tag): string {
      if (!token.block) return escapeHtml(token.text);
      const text = token.text.replace(/\n+$/, "");
      return "<p>" + escapeHtml(text).replace(/\n/g, "<br>") + "</p>\n";
    },
    link(token: Tokens.Link): string {
      const inner = this.parser.parseInline(token.tokens);
      return isOpenableUrl(token.href) ? linkHtml(token.href.trim(), token.title, inner) : inner;
    },
    image(token: Tokens.Image): string {
      const label = escapeHtml(token.text || token.href);
      return isOpenableUrl(token.href) ? linkHtml(token.href.trim(), token.title, label) : label;
    },
    checkbox(token: Tokens.Checkbox): string {
      return token.checked ? "☑ " : "☐ ";
    },
  },
});

// The elements the renderer above produces, and the attributes they need.
// Nothing else reaches the page: no class, style or id, no forms, no media.
export const ANSWER_TAGS = [
  "p", "br", "hr", "h1", "h2", "h3", "h4", "h5", "h6", "strong", "em", "del", "code", "pre",
  "blockquote", "ul", "ol", "li", "a", "table", "thead", "tbody", "tr", "th", "td",
];
export const ANSWER_ATTRS = ["href", "title", "align", "start"];

const PURIFY_CONFIG = {
  ALLOWED_TAGS: ANSWER_TAGS,
  ALLOWED_ATTR: ANSWER_ATTRS,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  // Links lead to web and mail addresses only; the other attributes are
  // not addresses.
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
  ADD_URI_SAFE_ATTR: ["start", "align"],
  RETURN_DOM_FRAGMENT: true as const,
};

function sanitize(html: string): DocumentFragment {
  return DOMPurify.sanitize(html, PURIFY_CONFIG) ?? document.createDocumentFragment();
}

// An answer's HTML before sanitizing, all at once. Drawing it block by
// block (below) gives the same HTML.
export function markdownHtml(text: string): string {
  return markdown.parse(text, { async: false });
}

// One top-level block of an answer. Two blocks with the same key are drawn
// the same.
export interface Block {
  key: string;
  tokens: Token[];
}

function holdsHtml(tokens: Token[]): boolean {
  let found = false;
  markdown.walkTokens(tokens, (token) => {
    if (token.type === "html") found = true;
  });
  return found;
}

// Link definitions anywhere inside a top-level token, in order.
type Definitions = Array<{ tag: string; href: string; title: string }>;

function definitionsIn(token: Token): Definitions {
  const found: Definitions = [];
  markdown.walkTokens([token], (t) => {
    if (t.type === "def") found.push({ tag: t.tag, href: t.href, title: t.title });
  });
  return found;
}

// The top-level blocks of an answer, as the parser reads the whole text.
//
// Each block's HTML stands on its own, so the blocks can be drawn and
// sanitized apart and their nodes put side by side. Two things break that:
// raw HTML, whose elements may open in one block and close in another (the
// answer is then one block), and link definitions, which may come after the
// links that use them (they are part of every key, so a new definition
// redraws everything).
//
// A streamed answer grows at its end, so a splitter remembers the last text
// it read: when the new one continues it, only the text from the last
// block on is read again. Block structure is decided line by line from the
// top, so what lies before that block cannot change, with one exception
// the splitter watches for: links resolve against definitions from the
// whole text, so when the definitions change, the text is read in full.
export class BlockSplitter {
  private text = "";
  private tokens: Token[] = [];
  private links = "";
  private html = false;
  private readonly definitions = new WeakMap<Token, Definitions>();

  split(input: string): Block[] {
    const text = input.includes("\r") ? input.replace(/\r\n?/g, "\n") : input;
    if (text !== this.text || this.tokens.length === 0) this.read(text);
    if (this.tokens.length === 0) return [];
    if (this.html) return [{ key: "html\u0000" + text, tokens: this.tokens }];
    const blocks: Block[] = [];
    for (const token of this.tokens) {
      // Blank lines draw nothing.
      if (token.type === "space") continue;
      blocks.push({ key: this.links + "\u0000" + token.type + "\u0000" + token.raw, tokens: [token] });
    }
    return blocks;
  }

  private read(text: string): void {
    if (!this.readOn(text)) {
      const tokens = markdown.lexer(text);
      this.keep(text, tokens, tokens.links, text.includes("<") && holdsHtml(tokens));
    }
  }

  // Reads only the end of `text` when it continues the last text; false
  // when it cannot.
  private readOn(text: string): boolean {
    if (this.html || this.tokens.length === 0 || !text.startsWith(this.text)) return false;
    let from = this.tokens.length - 1;
    while (from > 0 && this.tokens[from].type === "space") from--;
    let offset = 0;
    const head = this.tokens.slice(0, from);
    for (const token of head) offset += token.raw.length;
    const lexer = new Lexer(markdown.defaults);
    const links = lexer.tokens.links;
    for (const token of head) {
      let defs = this.definitions.get(token);
      if (defs === undefined) {
        defs = definitionsIn(token);
        this.definitions.set(token, defs);
      }
      for (const d of defs) if (!links[d.tag]) links[d.tag] = { href: d.href, title: d.title };
    }
    const tail = lexer.lex(text.slice(offset));
    const signature = linksSignature(links);
    if (signature !== this.links) return false;
    const html = text.slice(offset).includes("<") && holdsHtml(tail);
    this.keep(text, [...head, ...tail], links, html);
    return true;
  }

  private keep(text: string, tokens: Token[], links: Links, html: boolean): void {
    let length = 0;
    for (const token of tokens) length += token.raw.length;
    this.text = text;
    this.tokens = tokens;
    this.links = linksSignature(links);
    this.html = html;
    // Continuing needs the tokens to cover the text exactly; when they do
    // not, the next text is read in full.
    if (length !== text.length) this.text = "\u0000";
  }
}

function linksSignature(links: Links): string {
  const names = Object.keys(links);
  return names.length === 0 ? "" : JSON.stringify(names.map((name) => [name, links[name].href, links[name].title]));
}

// The HTML of consecutive blocks, before sanitizing.
export function blocksHtml(blocks: readonly Block[]): string {
  return markdown.parser(blocks.flatMap((b) => b.tokens));
}

// Which blocks to draw again. `drawn` holds the keys of the groups already
// on screen, in order; `next` the keys of the new text's blocks. The groups
// that still match the start of `next` stay (`keep`); the blocks after them
// are drawn as `groups`, ranges [start, end) of `next`: the last block on
// its own, because a streamed answer grows at its end and only that block
// changes from one draw to the next; everything before it as one group, so
// a first draw sanitizes twice, not once per block.
export interface DrawPlan {
  keep: number;
  groups: Array<[number, number]>;
}

export function planDraw(drawn: readonly (readonly string[])[], next: readonly string[]): DrawPlan {
  let keep = 0;
  let at = 0;
  for (const group of drawn) {
    if (at + group.length > next.length) break;
    let same = true;
    for (let i = 0; i < group.length && same; i++) same = group[i] === next[at + i];
    if (!same) break;
    keep += 1;
    at += group.length;
  }
  const groups: Array<[number, number]> = [];
  const last = next.length - 1;
  if (at < last) groups.push([at, last]);
  if (at <= last) groups.push([last, last + 1]);
  return { keep, groups };
}

// The class of the copy button the page adds to each code block (an
// answer's own classes never reach the page, so it cannot fake one).
export const COPY_CODE_CLASS = "copy-code";

// A copy button in each code block. It has no text of its own (two icons,
// the stylesheet shows one), so the block's text stays the answer's.
function addCopyButtons(blocks: readonly Element[]): void {
  for (const pre of blocks) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = COPY_CODE_CLASS;
    button.setAttribute("aria-label", "Копировать код");
    button.title = "Копировать код";
    button.append(iconElement("copy"), iconElement("check"));
    pre.appendChild(button);
  }
}

// The language of each code block of `tokens`, in the order their <pre>
// elements come in the HTML.
export function codeLanguages(tokens: Token[]): string[] {
  const found: string[] = [];
  markdown.walkTokens(tokens, (token) => {
    if (token.type === "code") found.push(languageOf((token as Tokens.Code).lang));
  });
  return found;
}

// While an answer streams, its last block is drawn again at every frame.
// When that block is a code block coloured at the last draw and its text
// grows, it is not replaced: it stays in the page and only the end of its
// colouring is done again (see extendColouring), so a long block costs no
// more per frame than a short one, in colouring or in layout. A block that
// cannot be carried on this way is coloured whole when it is at most this
// long, else left plain until the answer is over. Every block before the
// last is coloured as it is drawn.
export const LIVE_HIGHLIGHT_CHARS = 4000;

interface CodeBlock {
  code: HTMLElement;
  language: string;
}

// The code blocks drawn from `tokens` that have a language to colour. The
// answer's classes are gone by now, so the language comes from the tokens;
// blocks and tokens are matched by their order, and when the counts differ
// nothing is coloured.
function codeBlocks(blocks: readonly Element[], tokens: Token[]): CodeBlock[] {
  if (blocks.length === 0) return [];
  const languages = codeLanguages(tokens);
  if (languages.length !== blocks.length) return [];
  const found: CodeBlock[] = [];
  blocks.forEach((pre, i) => {
    const code = pre.firstElementChild;
    if (languages[i] !== "" && code instanceof HTMLElement && code.localName === "code") {
      found.push({ code, language: languages[i] });
    }
  });
  return found;
}

// Draws a growing answer into `target`, which holds nothing else: each call
// parses the whole text again, but only the blocks that changed since the
// last call are turned into HTML, sanitized, inserted and laid out again.
export class MarkdownDrawer {
  private drawn: Array<{ keys: string[]; nodes: ChildNode[] }> = [];
  private readonly splitter = new BlockSplitter();
  private streaming = false;
  // The last block as coloured while the answer streams, with its text.
  private live: (CodeBlock & { text: string }) | null = null;

  constructor(private readonly target: Element) {}

  draw(text: string): void {
    const blocks = this.splitter.split(text);
    const keys = blocks.map((b) => b.key);
    const plan = planDraw(
      this.drawn.map((g) => g.keys),
      keys,
    );
    const removed = this.drawn.splice(plan.keep);
    let groups = plan.groups;
    if (this.extendLive(blocks, keys, plan, removed)) {
      // The code block stays; the blocks after it (the answer went on past
      // its closing fence) are drawn as usual.
      const after = plan.groups[0][0] + 1;
      groups = [];
      if (after < blocks.length - 1) groups.push([after, blocks.length - 1]);
      if (after < blocks.length) groups.push([blocks.length - 1, blocks.length]);
    } else {
      for (const group of removed) for (const node of group.nodes) node.remove();
    }
    for (const [start, end] of groups) {
      const group = blocks.slice(start, end);
      const fragment = sanitize(blocksHtml(group));
      const pres = Array.from(fragment.querySelectorAll("pre"));
      const isLast = end === blocks.length;
      const found = codeBlocks(pres, group.flatMap((b) => b.tokens));
      found.forEach((block, i) => {
        if (this.streaming && isLast && i === found.length - 1) this.colourLive(block);
        else highlightCode(block.code, block.language);
      });
      addCopyButtons(pres);
      const nodes = Array.from(fragment.childNodes);
      this.target.appendChild(fragment);
      this.drawn.push({ keys: keys.slice(start, end), nodes });
    }
  }

  // While streaming: when the first block that changed is the code block
  // coloured at the last draw, grown (and perhaps closed, with more blocks
  // after it), its element stays where it is and its colouring is
  // extended. False when the draw must go on as usual (nothing is changed
  // then).
  private extendLive(blocks: Block[], keys: string[], plan: DrawPlan, removed: typeof this.drawn): boolean {
    const live = this.live;
    if (!this.streaming || live === null || removed.length !== 1 || plan.groups.length === 0) return false;
    const start = plan.groups[0][0];
    const end = start + 1;
    const old = removed[0].nodes;
    if (end > blocks.length) return false;
    // The block's <pre> (and the line break the renderer puts after it).
    const elements = old.filter((node) => node.nodeType !== Node.TEXT_NODE);
    if (elements.length !== 1 || live.code.parentNode !== (elements[0] as Node)) return false;
    const tokens = blocks[start].tokens;
    if (tokens.length !== 1 || tokens[0].type !== "code") return false;
    const language = languageOf((tokens[0] as Tokens.Code).lang);
    if (language !== live.language) return false;
    // The block's new text, as the page would draw it.
    const code = sanitize(blocksHtml([blocks[start]])).querySelector("pre > code");
    const text = code?.textContent;
    if (typeof text !== "string" || !extendColouring(live.code, live.text, text, language)) return false;
    this.live = { ...live, text };
    this.drawn.push({ keys: keys.slice(start, end), nodes: old });
    return true;
  }

  // Whether the answer is still streaming; at its end, its last code
  // block is coloured whole unless its colouring was carried along.
  setStreaming(on: boolean): void {
    this.streaming = on;
    if (on || this.live === null) return;
    const block = this.live;
    this.live = null;
    if (block.code.isConnected && !colouredFor(block.code, block.text)) highlightCode(block.code, block.language);
  }

  // The last code block of a streamed answer, drawn anew: coloured whole
  // when short enough, and remembered so the next draws can extend it.
  private colourLive(block: CodeBlock): void {
    const text = block.code.textContent ?? "";
    this.live = { ...block, text };
    if (text.length <= LIVE_HIGHLIGHT_CHARS) highlightCode(block.code, block.language);
  }
}

// A little of every common construct, to draw once off screen.
const WARM_UP = [
  "# Заголовок",
  "Текст с **жирным**, *курсивом*, ~~зачёркнутым~~, `кодом`, [ссылкой](https://example.com) и https://example.com.",
  "",
  "- пункт\n- пункт\n\n1. первый\n2. второй\n\n- [x] задача",
  "",
  "> цитата",
  "",
  // No language: colouring loads its code when an answer first needs it.
  "```\nconst a = 1;\n```",
  "",
  "| a | b |\n|---|---|\n| 1 | 2 |",
  "",
  "---",
  "Строка<br>и <b>разметка</b>",
].join("\n");

// The parser and the sanitizer compile most of their code and patterns on
// first use, which costs a first answer tens of milliseconds in one piece;
// drawing a sample while the page is idle takes that cost out of the first
// stream.
export function warmUpMarkdown(): void {
  new MarkdownDrawer(document.createElement("div")).draw(WARM_UP);
}
