// Test helpers (jsdom): draws React elements into the document and reads
// what was drawn.
import { act, type ReactElement } from "react";
import { createRoot } from "react-dom/client";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const mounted: (() => void)[] = [];

// Draws `element` into a new element of the document and returns that
// element; `clearDrawn` takes everything drawn away again.
export function draw(element: ReactElement): HTMLElement {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  act(() => root.render(element));
  mounted.push(() => {
    act(() => root.unmount());
    host.remove();
  });
  return host;
}

export function clearDrawn() {
  for (const unmount of mounted.splice(0)) unmount();
}

// A node as text with each element's attributes in name order, so two
// drawings compare by what they hold, not by the order React wrote it in.
export function shape(node: Node): string {
  if (!(node instanceof Element)) return JSON.stringify(node.textContent);
  const attrs = Array.from(node.attributes)
    .map((a) => `${a.name}=${JSON.stringify(a.value)}`)
    .sort()
    .join(" ");
  return `<${node.localName} ${attrs}>${Array.from(node.childNodes).map(shape).join("")}</${node.localName}>`;
}
