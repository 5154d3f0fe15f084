import { useEffect } from "react";
import { createPortal } from "react-dom";
import { useLatest } from "../hooks/useLatest";
import type { Toast as ToastState } from "./frames";

export const TOAST_MS = 6000;

// A short message at the bottom of the page, over every screen, for
// TOAST_MS; `onExpired` gets the number of the toast whose time is up (the
// same text shown again is a new toast with a time of its own).
export function Toast({ toast, onExpired }: { toast: ToastState | null; onExpired: (seq: number) => void }) {
  const expired = useLatest(onExpired);
  const seq = toast?.seq;
  useEffect(() => {
    if (seq === undefined) return;
    const timer = window.setTimeout(() => expired.current(seq), TOAST_MS);
    return () => window.clearTimeout(timer);
  }, [seq, expired]);
  if (!toast) return null;
  return createPortal(
    <div className="toast" role="status">
      {toast.text}
    </div>,
    document.body,
  );
}
