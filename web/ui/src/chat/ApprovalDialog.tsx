import "./approval.css";
import { Fragment, useId, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Choice, useDialogFocus } from "../ui";
import { commandLines, LINE_FEED_MARK, lineCountText } from "./command_view";

// Rounding of fractional scroll positions (zoom, display scaling).
const SCROLL_SLACK_PX = 2;

// True when the box shows its last line and its right edge: the whole text
// fits, or the person has scrolled to the end. A box that is not laid out
// (no height) has shown nothing.
function atEnd(el: HTMLElement): boolean {
  if (el.clientHeight === 0) return false;
  return (
    el.scrollTop + el.clientHeight >= el.scrollHeight - SCROLL_SLACK_PX &&
    el.scrollLeft + el.clientWidth >= el.scrollWidth - SCROLL_SLACK_PX
  );
}

// Line ends are drawn fainter than the marks that warn.
function markClass(mark: string): string {
  return mark === LINE_FEED_MARK ? "command-mark command-eol" : "command-mark";
}

// The question before an action: the action's full text, every line of it
// and every hidden character marked, in a box that says how many lines it
// holds. "Разрешить" and "Разрешать всегда" take no focus and no click until
// the whole text has been in view: at once when it fits, else once the box
// has been scrolled to its end. Esc and "Запретить" refuse at any time.
export function ApprovalDialog({
  command,
  always,
  onAlways,
  onAnswer,
}: {
  command: string;
  always: boolean;
  onAlways: (value: boolean) => void;
  onAnswer: (approved: boolean) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const refuse = useRef<HTMLButtonElement>(null);
  const text = useRef<HTMLPreElement>(null);
  useDialogFocus(box, () => onAnswer(false), refuse);
  const lines = useMemo(() => commandLines(command), [command]);
  // The text last seen whole: a changed text must be seen again.
  const [seenText, setSeenText] = useState<string | null>(null);
  const seen = seenText === command;
  const countId = useId();
  const hintId = useId();

  // Measured before the first paint, so a text that fits never shows the
  // buttons disabled; then on every scroll and size change until seen.
  useLayoutEffect(() => {
    const el = text.current;
    if (!el || seen) return;
    const check = () => {
      if (atEnd(el)) setSeenText(command);
    };
    check();
    el.addEventListener("scroll", check, { passive: true });
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(check);
    resized?.observe(el);
    return () => {
      el.removeEventListener("scroll", check);
      resized?.disconnect();
    };
  }, [seen, command]);

  return (
    <div className="overlay">
      <div
        className="dialog approval-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="approval-title"
        ref={box}
      >
        <h2 className="dialog-title" id="approval-title">
          Агент хочет выполнить действие. Разрешить?
        </h2>
        <div className="command-view">
          <p className="command-count" id={countId}>
            {lineCountText(lines.length)}
          </p>
          <pre
            className={lines.length > 1 ? "command command-numbered" : "command"}
            ref={text}
            tabIndex={0}
            role="region"
            aria-labelledby={countId}
          >
            {lines.map((line, i) => (
              <span className="command-line" key={i}>
                {line.map((piece, j) =>
                  piece.mark ? (
                    <span className={markClass(piece.text)} key={j}>
                      {piece.text}
                    </span>
                  ) : (
                    <Fragment key={j}>{piece.text}</Fragment>
                  ),
                )}
              </span>
            ))}
          </pre>
          {seen ? null : (
            <p className="command-hint" id={hintId}>
              Прокрутите команду до конца, чтобы её можно было разрешить.
            </p>
          )}
        </div>
        <Choice
          type="checkbox"
          checked={always}
          disabled={!seen}
          onChange={(e) => onAlways(e.target.checked)}
          title="Разрешать всегда"
          description="Больше не спрашивать подтверждения. Вернуть вопросы можно в настройках."
        />
        <div className="actions">
          <button type="button" className="btn btn-secondary" onClick={() => onAnswer(false)} ref={refuse}>
            Запретить
          </button>
          <button
            type="button"
            className="btn btn-primary"
            disabled={!seen}
            aria-describedby={seen ? undefined : hintId}
            onClick={() => {
              if (seen) onAnswer(true);
            }}
          >
            Разрешить
          </button>
        </div>
      </div>
    </div>
  );
}
