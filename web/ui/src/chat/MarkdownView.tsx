import "./markdown.css";
import { memo, useEffect, useLayoutEffect, useRef, type MouseEvent } from "react";
import { isOpenableUrl, openExternal } from "../links";
import { frameCoalescer, type Coalescer } from "./coalesce";
import { copyText } from "../clipboard";
import { useLatest } from "../hooks/useLatest";
import { COPY_CODE_CLASS, MarkdownDrawer } from "./markdown";

function anchorOf(event: MouseEvent): HTMLAnchorElement | null {
  const target = event.target as Element | null;
  return target && typeof target.closest === "function" ? target.closest("a") : null;
}

// Links inside an answer never navigate the page: allowed addresses go to
// the outside-link opener, everything else does nothing.
function onLinkClick(event: MouseEvent) {
  const target = event.target as Element | null;
  const copy = target && typeof target.closest === "function" ? target.closest("." + COPY_CODE_CLASS) : null;
  if (copy) {
    const code = copy.parentElement?.querySelector("code") ?? copy.parentElement;
    void copyText(code?.textContent ?? "").then((ok) => {
      if (!ok) return;
      copy.classList.add("copied");
      window.setTimeout(() => copy.classList.remove("copied"), 1500);
    });
    return;
  }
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
// once; while an answer streams, the growing text is drawn at most once per
// animation frame, however many updates arrive in between, and less often
// when one draw (with the layout `onRendered` causes) takes longer than a
// frame's share. Each draw replaces only the blocks that changed.
export const MarkdownView = memo(function MarkdownView({
  content,
  onRendered,
  streaming = false,
}: {
  content: string;
  // The answer is still growing (see MarkdownDrawer.setStreaming).
  streaming?: boolean;
  // Called after each draw with the element drawn into.
  onRendered?: (element: HTMLElement) => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const coalescer = useRef<Coalescer<string> | null>(null);
  const drawNow = useRef<((text: string) => void) | null>(null);
  const drawn = useRef<string | null>(null);
  // Remembers what is on screen, so it lives as long as the element.
  const drawer = useRef<MarkdownDrawer | null>(null);
  const renderedCallback = useLatest(onRendered);
  const streamingNow = useLatest(streaming);

  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    if (drawer.current === null) drawer.current = new MarkdownDrawer(element);
    const blocks = drawer.current;
    blocks.setStreaming(streamingNow.current);
    const draw = (text: string) => {
      if (drawn.current === text) return;
      drawn.current = text;
      blocks.draw(text);
      renderedCallback.current?.(element);
    };
    draw(content);
    drawNow.current = draw;
    const c = frameCoalescer(draw, undefined, { paced: true });
    coalescer.current = c;
    return () => {
      c.cancel();
      coalescer.current = null;
      drawNow.current = null;
    };
    // The first content only; later ones go through the coalescer below.
  }, []);

  useEffect(() => {
    if (drawn.current !== content) coalescer.current?.push(content);
  }, [content]);

  useEffect(() => {
    // The answer's last text may still be waiting for its frame: it is
    // drawn now, as part of the stream (a code block it grows keeps its
    // colouring), before the stream ends.
    if (!streaming && drawn.current !== content && drawNow.current !== null) {
      coalescer.current?.cancel();
      drawNow.current(content);
    }
    drawer.current?.setStreaming(streaming);
    // Only the end of the stream matters here; `content` is read as it is then.
  }, [streaming]);

  return <div className="markdown" ref={ref} onClick={onLinkClick} onAuxClick={onAuxLinkClick} />;
});
