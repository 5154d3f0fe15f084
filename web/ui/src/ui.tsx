// Small pieces the screens share.
import { useId, type InputHTMLAttributes, type MouseEvent, type ReactNode } from "react";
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
