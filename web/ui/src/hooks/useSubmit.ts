import { useCallback, useRef, useState } from "react";
import { messageOr } from "../api";

export interface Submit {
  // A submission is under way.
  busy: boolean;
  // What the last failed submission said; empty after a success or while one
  // runs.
  error: string;
  setError: (text: string) => void;
  // Runs `work` unless a submission is already running; `done` gets its
  // result once `busy` is down again, and a failure becomes `error` (the
  // server's message, else `failText`).
  run: <T>(work: () => Promise<T>, failText: string, done?: (value: T) => void) => Promise<void>;
}

// The busy flag, the single run and the error text of a form's submit.
export function useSubmit(): Submit {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  // The busy state reaches the handler one render late; this does not, so a
  // second click in the same frame is ignored.
  const running = useRef(false);

  const run = useCallback(async <T>(work: () => Promise<T>, failText: string, done?: (value: T) => void) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError("");
    let value: T;
    try {
      value = await work();
    } catch (err) {
      running.current = false;
      setBusy(false);
      setError(messageOr(err, failText));
      return;
    }
    running.current = false;
    setBusy(false);
    done?.(value);
  }, []);

  return { busy, error, setError, run };
}
