import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { frameCoalescer } from "./coalesce";

// How close to the end, in pixels, still counts as at the bottom.
const BOTTOM_SLACK_PX = 40;

export interface ScrollFollow {
  // The scrolling element.
  scroller: RefObject<HTMLDivElement | null>;
  // The reader scrolled up while new text came: the "down" button shows.
  behind: boolean;
  onScroll: () => void;
  // For the reader's own input (wheel, touch, pointer, keys) on the scroller.
  onReaderInput: () => void;
  // Scrolls to the end if following, else notes that the reader is behind.
  scrollToBottom: () => void;
  // Follows again, from the next change on.
  follow: () => void;
  // Follows again and scrolls to the end now.
  jumpDown: () => void;
}

// The view follows new text only while the reader is at the bottom; a
// reader who scrolled up stays where they are and gets a button down. A
// change of any of `watched` scrolls (at most once per animation frame).
export function useScrollFollow(watched: readonly unknown[]): ScrollFollow {
  const scroller = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  // When the reader last wheeled, touched, dragged or pressed a key in the
  // conversation: only their scrolling stops the following, never a
  // change of layout.
  const readerMoved = useRef(-Infinity);
  const [behind, setBehind] = useState(false);
  const onReaderInput = useCallback(() => {
    readerMoved.current = performance.now();
  }, []);
  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const atBottom = el.scrollHeight - el.scrollTop - el.clientHeight < BOTTOM_SLACK_PX;
    if (atBottom) {
      following.current = true;
      setBehind(false);
    } else if (performance.now() - readerMoved.current < 1000) {
      following.current = false;
    }
  }, []);
  // Reading scrollHeight forces a layout, so a streaming answer scrolls at
  // most once per animation frame, not once per update.
  const scrollToBottom = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    if (!following.current) {
      if (el.scrollHeight - el.scrollTop - el.clientHeight >= BOTTOM_SLACK_PX) setBehind(true);
      return;
    }
    el.scrollTop = el.scrollHeight;
  }, []);
  const follow = useCallback(() => {
    following.current = true;
    setBehind(false);
  }, []);
  const jumpDown = useCallback(() => {
    follow();
    scrollToBottom();
  }, [follow, scrollToBottom]);
  const [scrollSoon] = useState(() => frameCoalescer<null>(scrollToBottom));
  useEffect(() => () => scrollSoon.cancel(), [scrollSoon]);
  // The callers pass the same number of values on every render.
  useEffect(() => scrollSoon.push(null), [scrollSoon, ...watched]);

  return { scroller, behind, onScroll, onReaderInput, scrollToBottom, follow, jumpDown };
}
