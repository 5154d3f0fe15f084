import DOMPurify from "dompurify";
import { Marked } from "marked";

// GitHub-flavoured Markdown, a single line break is a line break.
const markdown = new Marked({ gfm: true, breaks: true });

// An assistant's answer as sanitized nodes (the sanitizer's default
// allow-list).
export function renderMarkdown(text: string): DocumentFragment {
  const html = markdown.parse(text, { async: false });
  return DOMPurify.sanitize(html, { RETURN_DOM_FRAGMENT: true }) ?? document.createDocumentFragment();
}

// Makes `target`'s children equal to `next`'s, keeping the ones that did not
// change. A streaming answer mostly grows at its end, so only the last
// blocks are replaced and laid out again.
export function patchChildren(target: Element, next: DocumentFragment): void {
  const incoming = Array.from(next.childNodes);
  let index = 0;
  for (; index < incoming.length; index++) {
    const existing = target.childNodes[index];
    if (!existing) break;
    if (!existing.isEqualNode(incoming[index])) target.replaceChild(incoming[index], existing);
  }
  for (; index < incoming.length; index++) target.appendChild(incoming[index]);
  while (target.childNodes.length > incoming.length) target.removeChild(target.lastChild as ChildNode);
}
