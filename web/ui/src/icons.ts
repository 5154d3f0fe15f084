// The interface's icons, drawn as inline SVG: a character would depend on
// the fonts of the machine (Debian's have no "⧉", for one) and draws as an
// empty box where they lack it. Each is a 24×24 path, drawn in the text
// colour of its place, stroked or filled.

export interface IconShape {
  d: string;
  filled?: boolean;
}

export const ICONS = {
  copy: { d: "M9 8.5h9.5a1.5 1.5 0 0 1 1.5 1.5v9.5a1.5 1.5 0 0 1-1.5 1.5H9a1.5 1.5 0 0 1-1.5-1.5V10A1.5 1.5 0 0 1 9 8.5zM4.5 15.5V5A1.5 1.5 0 0 1 6 3.5h10.5" },
  check: { d: "M5 12.5l4.5 4.5L19 7.5" },
  menu: { d: "M4 6.5h16M4 12h16M4 17.5h16" },
  send: { d: "M4.5 4.2 20.5 12 4.5 19.8 7.2 12z", filled: true },
  stop: { d: "M7 7h10v10H7z", filled: true },
  plus: { d: "M12 5v14M5 12h14" },
  close: { d: "M6.5 6.5l11 11M17.5 6.5l-11 11" },
  pencil: { d: "M4 20h4.2L19.4 8.8a2 2 0 0 0 0-2.8l-1.4-1.4a2 2 0 0 0-2.8 0L4 15.8V20zM13.5 6.5l4 4" },
  download: { d: "M12 4v11M7 10.5l5 5 5-5M5 20h14" },
  chevron: { d: "M9.5 6l6 6-6 6" },
  dot: { d: "M12 9a3 3 0 1 1 0 6 3 3 0 1 1 0-6z", filled: true },
  bell: { d: "M6 16.5V11a6 6 0 0 1 12 0v5.5l1.5 1.5h-15zM10 20.5a2.2 2.2 0 0 0 4 0" },
} satisfies Record<string, IconShape>;

export type IconName = keyof typeof ICONS;

const SVG_NS = "http://www.w3.org/2000/svg";

// The attributes an icon's <svg> and <path> get, for both ways of drawing it.
export function iconAttributes(name: IconName): { svg: Record<string, string>; path: Record<string, string> } {
  const shape: IconShape = ICONS[name];
  return {
    svg: {
      viewBox: "0 0 24 24",
      width: "1em",
      height: "1em",
      "aria-hidden": "true",
      focusable: "false",
      class: "icon icon-" + name,
    },
    path: shape.filled
      ? { d: shape.d, fill: "currentColor" }
      : {
          d: shape.d,
          fill: "none",
          stroke: "currentColor",
          "stroke-width": "2",
          "stroke-linecap": "round",
          "stroke-linejoin": "round",
        },
  };
}

// An icon as a DOM element, for parts of the page drawn without React.
export function iconElement(name: IconName): SVGSVGElement {
  const { svg, path } = iconAttributes(name);
  const root = document.createElementNS(SVG_NS, "svg");
  for (const [key, value] of Object.entries(svg)) root.setAttribute(key, value);
  const p = document.createElementNS(SVG_NS, "path");
  for (const [key, value] of Object.entries(path)) p.setAttribute(key, value);
  root.appendChild(p);
  return root;
}
