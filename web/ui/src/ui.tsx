// Small pieces the screens share.
import {
  useEffect,
  useId,
  useRef,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type MouseEvent,
  type ReactElement,
  type ReactNode,
  type RefObject,
} from "react";
import { useLatest } from "./hooks/useLatest";
import { Icon } from "./Icon";
import type { IconName } from "./icons";
import { openExternal } from "./links";

export function Brand({ children }: { children?: ReactNode }) {
  return (
    <div className="brand">
      <span className="brand-mark" aria-hidden="true" />
      <span className="brand-name">Velmor</span>
      {children}
    </div>
  );
}

export type AlertKind = "error" | "success";

// The alert area of a form; empty when there is nothing to say.
export function Alert({ text, kind = "error" }: { text: string; kind?: AlertKind }) {
  return (
    <div className={text ? `alert alert-${kind}` : "alert-empty"} role="alert">
      {text}
    </div>
  );
}

// A link to an outside address: never navigates the page, the opener takes
// it.
export function ExternalLink({ href, children }: { href: string; children: ReactNode }) {
  const open = (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault();
    void openExternal(href);
  };
  return (
    <a className="link" href={href} onClick={open} onAuxClick={(event) => event.preventDefault()}>
      {children}
    </a>
  );
}

// A plain button that shows only an icon (one of icons.ts, or a drawing of
// its own): `label` names it, `text`, a character many system fonts lack,
// stays in it for screen readers but is not drawn. `className` says which
// button it is.
export function IconButton({
  icon,
  label,
  text,
  className,
  ...button
}: {
  icon: IconName | ReactElement;
  label: string;
  text?: string;
  className: string;
} & Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type" | "className" | "aria-label" | "children">) {
  return (
    <button type="button" className={"btn btn-ghost btn-icon " + className} aria-label={label} {...button}>
      {typeof icon === "string" ? <Icon name={icon} /> : icon}
      {text !== undefined && <span className="sr-only">{text}</span>}
    </button>
  );
}

// A checkbox or radio row: the title names the control, the description and
// the note describe it (so a label search finds the title alone).
export function Choice({
  title,
  description,
  note,
  ...input
}: { title: string; description?: string; note?: string } & InputHTMLAttributes<HTMLInputElement>) {
  const id = useId();
  const described = [description ? id + "-desc" : "", note ? id + "-note" : ""].filter(Boolean).join(" ");
  return (
    <label className="choice">
      <input {...input} aria-labelledby={id + "-title"} aria-describedby={described || undefined} />
      <span className="choice-text">
        <span className="choice-title" id={id + "-title"}>
          {title}
        </span>
        {description ? (
          <span className="choice-desc" id={id + "-desc"}>
            {description}
          </span>
        ) : null}
        {note ? (
          <span className="choice-note" id={id + "-note"}>
            {note}
          </span>
        ) : null}
      </span>
    </label>
  );
}

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), a[href], textarea, [tabindex]:not([tabindex="-1"])';

// A modal dialog's keyboard rules: focus moves into it when it opens (to
// `first`, else its first control) and back where it was when it closes,
// Tab stays inside it, and Esc means `onEscape`.
export function useDialogFocus(
  dialog: RefObject<HTMLElement | null>,
  onEscape: () => void,
  first?: RefObject<HTMLElement | null>,
) {
  const escape = useLatest(onEscape);
  useEffect(() => {
    const root = dialog.current;
    if (!root) return;
    const before = document.activeElement as HTMLElement | null;
    (first?.current ?? root.querySelector<HTMLElement>(FOCUSABLE))?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        escape.current();
        return;
      }
      if (event.key !== "Tab") return;
      const items = Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE));
      if (items.length === 0) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === items.length - 1 ? 0 : at + 1;
      event.preventDefault();
      items[next].focus();
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      if (before && document.contains(before)) before.focus();
    };
  }, [dialog, first]);
}

// The overlay and box of a modal dialog with the keyboard rules above.
export function DialogFrame({
  labelledBy,
  onEscape,
  children,
}: {
  labelledBy: string;
  onEscape: () => void;
  children: ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box, onEscape);
  return (
    <div className="overlay">
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby={labelledBy} ref={box}>
        {children}
      </div>
    </div>
  );
}
