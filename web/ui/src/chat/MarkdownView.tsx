import { memo, useEffect, useLayoutEffect, useRef, type MouseEvent } from "react";
import { isOpenableUrl, openExternal } from "../links";
import { frameCoalescer, type Coalescer } from "./coalesce";
import { patchChildren, renderMarkdown } from "./markdown";

function anchorOf(event: MouseEvent): HTMLAnchorElement | null {
  const target = event.target as Element | null;
  return target && typeof target.closest === "function" ? target.closest("a") : null;
}

// Links inside an answer never navigate the page: allowed addresses go to
// the outside-link opener, everything else does nothing.
function onLinkClick(event: MouseEvent) {
  const anchor = anchorOf(event);
  if (!anchor) return;
  event.preventDefault();
  const href = anchor.getAttribute("href") ?? "";
  if (isOpenableUrl(href)) void openExternal(href);
}

function onAuxLinkClick(event: MouseEvent) {
  if (anchorOf(event)) event.preventDefault();
}

// An assistant's answer as sanitized Markdown. The first content is drawn at
// once; while an answer streams, the growing text is parsed at most once per
// animation frame, however many updates arrive in between.
export const MarkdownView = memo(function MarkdownView({
  content,
  onRendered,
}: {
  content: string;
  onRendered?: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const coalescer = useRef<Coalescer<string> | null>(null);
  const drawn = useRef<string | null>(null);
  const renderedCallback = useRef(onRendered);
  renderedCallback.current = onRendered;

  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const draw = (text: string) => {
      if (drawn.current === text) return;
      drawn.current = text;
      patchChildren(element, renderMarkdown(text));
      renderedCallback.current?.();
    };
    draw(content);
    const c = frameCoalescer(draw);
    coalescer.current = c;
    return () => {
      c.cancel();
      coalescer.current = null;
    };
    // The first content only; later ones go through the coalescer below.
  }, []);

  useEffect(() => {
    if (drawn.current !== content) coalescer.current?.push(content);
  }, [content]);

  return <div className="markdown" ref={ref} onClick={onLinkClick} onAuxClick={onAuxLinkClick} />;
});
