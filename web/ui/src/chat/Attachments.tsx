import { useCallback, useState, type DragEvent } from "react";
import { messageOr, upload } from "../api";
import { newId } from "../uuid";
import { FileIcon } from "./FileViews";
import { FILE_LIMIT, formatSize, tooLargeText, TEXT_FILES_UNAVAILABLE, TEXT_UPLOAD_FAILED, type FileChip } from "./files";

// A file the person attached to the next message: uploaded into the
// working folder as soon as it is picked; `chip` once it is there.
export interface PendingFile {
  key: string;
  name: string;
  size: number;
  progress: number;
  chip?: FileChip;
  controller: AbortController;
}

function uploadAnswer(body: unknown, fallbackName: string, size: number): FileChip | null {
  const r = body as { path?: unknown; name?: unknown } | undefined;
  if (!r || typeof r.path !== "string" || r.path === "") return null;
  return { name: typeof r.name === "string" && r.name !== "" ? r.name : fallbackName, path: r.path, size };
}

export interface PendingFiles {
  pending: PendingFile[];
  addFiles: (list: FileList | File[]) => void;
  dropPending: (key: string) => void;
  clearPending: () => void;
  // The uploaded files, ready to go with the message.
  readyFiles: FileChip[];
  // A file is still on its way.
  uploading: boolean;
}

// The files attached to the next message and their uploads. What cannot be
// attached (files not allowed, too large, a failed upload) is `showToast`.
export function usePendingFiles(filesAllowed: boolean, showToast: (text: string) => void): PendingFiles {
  const [pending, setPending] = useState<PendingFile[]>([]);
  const addFiles = (list: FileList | File[]) => {
    if (!filesAllowed) {
      showToast(TEXT_FILES_UNAVAILABLE);
      return;
    }
    for (const file of Array.from(list)) {
      if (file.size > FILE_LIMIT) {
        showToast(tooLargeText(file.name));
        continue;
      }
      const key = newId();
      const controller = new AbortController();
      const mark = (change: Partial<PendingFile>) =>
        setPending((all) => all.map((f) => (f.key === key ? { ...f, ...change } : f)));
      setPending((all) => [...all, { key, name: file.name, size: file.size, progress: 0, controller }]);
      upload("/api/uploads?name=" + encodeURIComponent(file.name), file, (sent) => mark({ progress: sent }), controller.signal)
        .then((body) => {
          const chip = uploadAnswer(body, file.name, file.size);
          if (!chip) throw new Error("");
          mark({ progress: 1, chip });
        })
        .catch((err: unknown) => {
          setPending((all) => all.filter((f) => f.key !== key));
          if (!controller.signal.aborted) showToast(messageOr(err, TEXT_UPLOAD_FAILED));
        });
    }
  };
  const dropPending = useCallback((key: string) => {
    setPending((all) => {
      all.find((f) => f.key === key)?.controller.abort();
      return all.filter((f) => f.key !== key);
    });
  }, []);
  // The message took the files along.
  const clearPending = useCallback(() => setPending([]), []);
  const readyFiles = pending.flatMap((f) => (f.chip ? [f.chip] : []));
  const uploading = pending.some((f) => !f.chip);
  return { pending, addFiles, dropPending, clearPending, readyFiles, uploading };
}

// Files dragged from the desktop onto an area: `dragging` while they are
// over it (the area shows it takes them), `addFiles` gets them on the drop.
export function useFileDrop(filesAllowed: boolean, addFiles: (list: FileList) => void) {
  const [dragging, setDragging] = useState(false);
  const onDragOver = (event: DragEvent) => {
    if (!Array.from(event.dataTransfer.types).includes("Files")) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = filesAllowed ? "copy" : "none";
    setDragging(true);
  };
  const onDragLeave = (event: DragEvent) => {
    if (event.currentTarget === event.target) setDragging(false);
  };
  const onDrop = (event: DragEvent) => {
    if (!Array.from(event.dataTransfer.types).includes("Files")) return;
    event.preventDefault();
    setDragging(false);
    addFiles(event.dataTransfer.files);
  };
  return { dragging, onDragOver, onDragLeave, onDrop };
}

// The files attached to the next message, above the composer: each with its
// size, its upload's progress and a button that takes it away.
export function AttachmentList({ files, onRemove }: { files: PendingFile[]; onRemove: (key: string) => void }) {
  if (files.length === 0) return null;
  return (
    <ul className="attachments" aria-label="Файлы к сообщению">
      {files.map((f) => (
        <li key={f.key} className="attachment">
          <FileIcon />
          <span className="attachment-name" title={f.chip?.name ?? f.name}>
            {f.chip?.name ?? f.name}
          </span>
          <span className="attachment-size">{formatSize(f.size)}</span>
          {!f.chip && (
            <progress
              className="attachment-progress"
              max={1}
              value={f.progress}
              aria-label={"Передача файла " + f.name}
            />
          )}
          <button
            type="button"
            className="btn btn-ghost btn-icon attachment-remove"
            aria-label={"Убрать файл " + f.name}
            onClick={() => onRemove(f.key)}
          >
            ×
          </button>
        </li>
      ))}
    </ul>
  );
}
