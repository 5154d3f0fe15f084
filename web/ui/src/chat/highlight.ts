// Syntax colours for the code blocks of answers (highlight.js).
//
// Nothing of it is in the page's first script: the highlighter's core and
// each language are separate pieces loaded the first time an answer shows
// a block in that language. Until its language is there a block stays
// plain, and is coloured when it arrives if it is still on screen.
//
// The highlighter escapes the code's text and wraps it in spans whose
// classes come from its grammars; its HTML is still checked before it is
// used (spans with "hljs-" or "language-" classes only), so an answer can
// never bring its own elements or classes this way.
import type { HLJSApi, LanguageFn } from "highlight.js";

type Loader = () => Promise<{ default: LanguageFn }>;

// The languages offered, by highlight.js name. Each import is a piece of
// its own in the build.
const LOADERS: Record<string, Loader> = {
  bash: () => import("highlight.js/lib/languages/bash"),
  c: () => import("highlight.js/lib/languages/c"),
  cpp: () => import("highlight.js/lib/languages/cpp"),
  csharp: () => import("highlight.js/lib/languages/csharp"),
  css: () => import("highlight.js/lib/languages/css"),
  diff: () => import("highlight.js/lib/languages/diff"),
  dockerfile: () => import("highlight.js/lib/languages/dockerfile"),
  go: () => import("highlight.js/lib/languages/go"),
  ini: () => import("highlight.js/lib/languages/ini"),
  java: () => import("highlight.js/lib/languages/java"),
  javascript: () => import("highlight.js/lib/languages/javascript"),
  json: () => import("highlight.js/lib/languages/json"),
  kotlin: () => import("highlight.js/lib/languages/kotlin"),
  lua: () => import("highlight.js/lib/languages/lua"),
  makefile: () => import("highlight.js/lib/languages/makefile"),
  markdown: () => import("highlight.js/lib/languages/markdown"),
  perl: () => import("highlight.js/lib/languages/perl"),
  php: () => import("highlight.js/lib/languages/php"),
  powershell: () => import("highlight.js/lib/languages/powershell"),
  python: () => import("highlight.js/lib/languages/python"),
  r: () => import("highlight.js/lib/languages/r"),
  ruby: () => import("highlight.js/lib/languages/ruby"),
  rust: () => import("highlight.js/lib/languages/rust"),
  shell: () => import("highlight.js/lib/languages/shell"),
  sql: () => import("highlight.js/lib/languages/sql"),
  swift: () => import("highlight.js/lib/languages/swift"),
  typescript: () => import("highlight.js/lib/languages/typescript"),
  xml: () => import("highlight.js/lib/languages/xml"),
  yaml: () => import("highlight.js/lib/languages/yaml"),
};

// Other names a fence may use for them.
const ALIASES: Record<string, string> = {
  sh: "bash",
  zsh: "bash",
  h: "c",
  "c++": "cpp",
  cc: "cpp",
  cxx: "cpp",
  hpp: "cpp",
  cs: "csharp",
  "c#": "csharp",
  patch: "diff",
  docker: "dockerfile",
  golang: "go",
  toml: "ini",
  js: "javascript",
  jsx: "javascript",
  mjs: "javascript",
  cjs: "javascript",
  node: "javascript",
  jsonc: "json",
  kt: "kotlin",
  make: "makefile",
  mk: "makefile",
  md: "markdown",
  pl: "perl",
  ps: "powershell",
  ps1: "powershell",
  pwsh: "powershell",
  py: "python",
  python3: "python",
  py3: "python",
  rb: "ruby",
  rs: "rust",
  console: "shell",
  "shell-session": "shell",
  ts: "typescript",
  tsx: "typescript",
  html: "xml",
  htm: "xml",
  svg: "xml",
  xhtml: "xml",
  yml: "yaml",
};

function has(table: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(table, key);
}

// Past this many characters a block stays plain: colouring it again on
// every draw of a streamed answer would cost more than it is worth.
export const MAX_HIGHLIGHT_CHARS = 50_000;

// The highlight.js name for a fence's language word ("```Py title" → "python"),
// or "" when it is not one offered.
export function languageOf(info: string | undefined): string {
  const word = (info ?? "").trim().split(/\s/, 1)[0].toLowerCase();
  if (word === "") return "";
  if (has(LOADERS, word)) return word;
  return has(ALIASES, word) ? ALIASES[word] : "";
}

let core: HLJSApi | null = null;
let coreLoading: Promise<HLJSApi> | null = null;
const loaded = new Set<string>();
const loading = new Map<string, Promise<void>>();
// Blocks waiting for their language, by language.
const waiting = new Map<string, Set<HTMLElement>>();
// Blocks already coloured, with the text they were coloured for: in one
// piece, or continuing an earlier colouring (see continueColouring).
const coloured = new WeakMap<HTMLElement, string>();
const continued = new WeakMap<HTMLElement, string>();

function loadCore(): Promise<HLJSApi> {
  coreLoading ??= import("highlight.js/lib/core").then((m) => {
    core = m.default;
    return core;
  });
  return coreLoading;
}

// Loads a language (and the core with it) once; resolves when it can be used.
export function loadLanguage(name: string): Promise<void> {
  if (loaded.has(name)) return Promise.resolve();
  let pending = loading.get(name);
  if (pending === undefined) {
    const loader = LOADERS[name];
    if (loader === undefined) return Promise.reject(new Error("unknown language " + name));
    pending = Promise.all([loadCore(), loader()]).then(([hljs, language]) => {
      hljs.registerLanguage(name, language.default);
      loaded.add(name);
    });
    loading.set(name, pending);
    // A failed load may be tried again by a later block.
    pending.catch(() => loading.delete(name));
  }
  return pending;
}

// "hljs-keyword", "hljs-built_in", "language-css" (a language inside
// another), and the second words of two-part scopes ("hljs-title function_").
const HIGHLIGHT_CLASS = /^(?:hljs-[a-z0-9_-]+|language-[a-z0-9_-]+|[a-z]+_+)$/;

// The highlighter's HTML as nodes, or null when it holds anything but
// spans with the highlighter's own classes.
function parseHighlighted(html: string): DocumentFragment | null {
  const template = document.createElement("template");
  template.innerHTML = html;
  const fragment = template.content;
  for (const element of Array.from(fragment.querySelectorAll("*"))) {
    if (element.localName !== "span") return null;
    for (const attr of Array.from(element.attributes)) {
      if (attr.name !== "class") return null;
    }
    for (const name of Array.from(element.classList)) {
      if (!HIGHLIGHT_CLASS.test(name)) return null;
    }
  }
  return fragment;
}

// Whether blocks in the language can be coloured at once.
export function languageReady(name: string): boolean {
  return core !== null && loaded.has(name);
}

// The highlighter's nodes for `text`, or null when they cannot be had.
function colouredNodes(text: string, name: string): DocumentFragment | null {
  if (core === null || !loaded.has(name)) return null;
  let html: string;
  try {
    html = core.highlight(text, { language: name, ignoreIllegals: true }).value;
  } catch {
    return null;
  }
  const nodes = parseHighlighted(html);
  // The spans must hold exactly the text.
  return nodes !== null && nodes.textContent === text ? nodes : null;
}

// Brings the colouring of `code`, coloured for `previousText`, up to
// `text`, which continues it (a streamed answer's last block, one draw
// later), doing only the new part's work: the coloured nodes up to the last
// line break outside every span stay as they are (and so does their
// layout), and only the text after it is coloured again. At such a line
// break the highlighter is back in (nearly always) the state it starts in.
// False when this cannot be done; `code` is then unchanged.
export function extendColouring(code: HTMLElement, previousText: string, text: string, name: string): boolean {
  if (!languageReady(name)) return false;
  if (coloured.get(code) !== previousText && continued.get(code) !== previousText) return false;
  // How much of the earlier text the new one keeps: usually all of it, or
  // all but the line break the Markdown renderer ends an unfinished line
  // with; less when the last line was the start of the closing fence.
  let same = 0;
  const shorter = Math.min(previousText.length, text.length);
  while (same < shorter && previousText.charCodeAt(same) === text.charCodeAt(same)) same++;
  // The last line break outside every span, looked for from the end; the
  // end of a group of finished lines is one too.
  let end = previousText.length;
  let cutNode: Text | null = null;
  let cutOffset = 0;
  let lastKept: ChildNode | null = null;
  let cut = -1;
  for (let node = code.lastChild; node !== null; node = node.previousSibling) {
    const part = node.textContent ?? "";
    const start = end - part.length;
    if (isLineGroup(node)) {
      if (end <= same) {
        lastKept = node;
        cut = end;
        break;
      }
      end = start;
      continue;
    }
    if (node.nodeType === Node.TEXT_NODE && same - start - 1 >= 0) {
      const lineBreak = part.lastIndexOf("\n", same - start - 1);
      if (lineBreak >= 0) {
        cutNode = node as Text;
        cutOffset = lineBreak + 1;
        cut = start + cutOffset;
        break;
      }
    }
    end = start;
  }
  if (cut <= 0) return false;
  const tail = text.slice(cut);
  if (tail.length > MAX_HIGHLIGHT_CHARS) return false;
  const rest = colouredNodes(tail, name);
  if (rest === null) return false;
  if (cutNode !== null) {
    while (cutNode.nextSibling !== null) cutNode.nextSibling.remove();
    if (cutOffset < cutNode.data.length) cutNode.data = cutNode.data.slice(0, cutOffset);
  } else if (lastKept !== null) {
    while (lastKept.nextSibling !== null) lastKept.nextSibling.remove();
  }
  code.append(rest);
  groupFinishedLines(code);
  coloured.delete(code);
  continued.set(code, text);
  return true;
}

// A streamed block's finished lines are moved, a few thousand characters
// at a time, into blocks of their own (spans shown as blocks, which changes
// nothing on screen). The browser then lays out only the last group and the
// lines after it when the block grows, instead of every line of one long
// run of coloured spans at each draw.
export const LINE_GROUP_CLASS = "code-lines";
const LINE_GROUP_CHARS = 2000;

function isLineGroup(node: ChildNode): boolean {
  return node.nodeType === Node.ELEMENT_NODE && (node as Element).classList.contains(LINE_GROUP_CLASS);
}

// Moves the nodes after the last group, up to their last line break outside
// every span, into a new group once they hold enough text. The block's very
// last character is left out: it may be the line break the Markdown
// renderer ends an unfinished line with, which the next draw replaces.
function groupFinishedLines(code: HTMLElement): void {
  const loose: ChildNode[] = [];
  let length = 0;
  for (let node = code.lastChild; node !== null && !isLineGroup(node); node = node.previousSibling) {
    loose.unshift(node);
    length += (node.textContent ?? "").length;
  }
  if (length < LINE_GROUP_CHARS) return;
  for (let i = loose.length - 1; i >= 0; i--) {
    const node = loose[i];
    if (node.nodeType !== Node.TEXT_NODE) continue;
    const data = (node as Text).data;
    const from = data.length - (i === loose.length - 1 ? 2 : 1);
    if (from < 0) continue;
    const lineBreak = data.lastIndexOf("\n", from);
    if (lineBreak < 0) continue;
    if (lineBreak + 1 < data.length) (node as Text).splitText(lineBreak + 1);
    const next = node.nextSibling;
    const group = document.createElement("span");
    group.className = LINE_GROUP_CLASS;
    group.append(...loose.slice(0, i + 1));
    code.insertBefore(group, next);
    return;
  }
}

// Whether `code` holds a colouring of exactly `text` (whole or extended).
export function colouredFor(code: HTMLElement, text: string): boolean {
  return coloured.get(code) === text || continued.get(code) === text;
}

// Colours one block now; false when its language is not loaded yet or the
// block is left plain.
function colourNow(code: HTMLElement, name: string): boolean {
  if (core === null || !loaded.has(name)) return false;
  const text = code.textContent ?? "";
  if (coloured.get(code) === text) return true;
  if (text.length > MAX_HIGHLIGHT_CHARS) return true;
  const nodes = colouredNodes(text, name);
  if (nodes === null) return true;
  code.replaceChildren(nodes);
  coloured.set(code, text);
  return true;
}

// Colours the code element of a block in language `name` (a name from
// languageOf): at once when the language is loaded, else once it is, if
// the element is still in the page then.
export function highlightCode(code: HTMLElement, name: string): void {
  if (name === "" || !has(LOADERS, name)) return;
  if (colourNow(code, name)) return;
  let blocks = waiting.get(name);
  if (blocks === undefined) {
    blocks = new Set();
    waiting.set(name, blocks);
  }
  blocks.add(code);
  loadLanguage(name).then(
    () => {
      const now = waiting.get(name);
      if (now === undefined) return;
      waiting.delete(name);
      for (const block of now) if (block.isConnected) colourNow(block, name);
    },
    () => {
      waiting.delete(name);
    },
  );
}
