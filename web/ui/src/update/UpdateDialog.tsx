import "./update.css";
import { useEffect, useState } from "react";
import { request } from "../api";
import { useSubmit } from "../hooks/useSubmit";
import { DialogFrame } from "../ui";
import { availableText, startUpdatePolling, type UpdateStatus } from "./poll";

// Offers a newer version when the backend found one. Rendered over every
// screen; asks the backend once at start (with the polling rules of poll.ts).
export function UpdateDialog() {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [open, setOpen] = useState(false);
  const { busy, error, setError, run } = useSubmit();
  const [applied, setApplied] = useState(false);

  useEffect(
    () =>
      startUpdatePolling({
        fetchStatus: () => request<UpdateStatus>("/api/update"),
        schedule: (fn, ms) => {
          const timer = window.setTimeout(fn, ms);
          return () => window.clearTimeout(timer);
        },
        onAvailable: (found) => {
          setStatus(found);
          // The backend's word on the offer, e.g. that this build cannot install it.
          setError(found.error ?? "");
          setOpen(true);
        },
      }),
    [],
  );

  if (!open || !status) return null;

  const apply = () =>
    run(() => request("/api/update/apply", { method: "POST" }), "Не удалось обновить программу", () => setApplied(true));

  return (
    <DialogFrame labelledBy="update-title" onEscape={() => !busy && setOpen(false)}>
        <h2 className="dialog-title" id="update-title">
          Вышла новая версия Velmor
        </h2>
        {applied ? (
          <>
            <p>
              Обновление установлено. Программа перезапускается…
              <br />
              Если окно не закрылось, закройте программу и откройте её снова.
            </p>
            <div className="actions">
              <button type="button" className="btn btn-primary" onClick={() => setOpen(false)}>
                Закрыть
              </button>
            </div>
          </>
        ) : (
          <>
            <p>{availableText(status.version)}</p>
            {status.notes ? <div className="notes">{status.notes}</div> : null}
            {error ? (
              <div className="alert alert-error" role="alert">
                {error}
              </div>
            ) : null}
            <div className="actions">
              <button type="button" className="btn btn-secondary" onClick={() => setOpen(false)} disabled={busy}>
                Позже
              </button>
              <button type="button" className="btn btn-primary" onClick={apply} disabled={busy}>
                {busy ? "Скачиваем и устанавливаем…" : "Обновить и перезапустить"}
              </button>
            </div>
          </>
        )}
    </DialogFrame>
  );
}
