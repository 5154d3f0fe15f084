// @vitest-environment jsdom
import { createElement as h, type FunctionComponent } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { clearDrawn, draw, shape } from "../testing/dom";
import { FileIcon, PaperclipIcon } from "./FileViews";

afterEach(clearDrawn);

// The file views' two drawings share one outline; the paperclip alone has
// round line ends. Each as it was written out before.
const DRAWINGS: { name: string; icon: FunctionComponent; svg: string }[] = [
  {
    name: "paperclip",
    icon: PaperclipIcon,
    svg:
      '<svg class="icon" viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" focusable="false">' +
      '<path d="M16.5 6.5 8.4 14.6a2 2 0 0 0 2.8 2.8l8.1-8.1a4 4 0 0 0-5.7-5.7L5.5 11.7a6 6 0 0 0 8.5 8.5l6.3-6.3"' +
      ' fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"></path></svg>',
  },
  {
    name: "file",
    icon: FileIcon,
    svg:
      '<svg class="icon" viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" focusable="false">' +
      '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8zM14 3v5h5"' +
      ' fill="none" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round"></path></svg>',
  },
];

describe("file view drawings", () => {
  it.each(DRAWINGS)("draws the $name as before", ({ icon, svg }) => {
    const expected = document.createElement("div");
    expected.innerHTML = svg;
    const drawn = draw(h(icon)).firstElementChild as Element;
    expect(shape(drawn)).toBe(shape(expected.firstElementChild as Element));
  });
});
