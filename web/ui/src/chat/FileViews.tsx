// How files show in the chat: the cards of files the assistant delivered,
// the files attached to a message, and the icons they use (inline SVG: no
// font on the system has to have them).
import { useState } from "react";
import { request } from "../api";
import {
  formatSize,
  isPreviewable,
  typeLabel,
  TEXT_OPEN_FILE_FAILED,
  TEXT_OPEN_FOLDER_FAILED,
  type FileChip,
  type MediaCard,
} from "./files";

// The outline drawings of the file views: thinner and larger than the
// icons of icons.ts.
function OutlineIcon({ d, roundCaps = false }: { d: string; roundCaps?: boolean }) {
  return (
    <svg className="icon" viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" focusable="false">
      <path
        d={d}
        fill="none"
        stroke="currentColor"
        strokeWidth="1.8"
        strokeLinecap={roundCaps ? "round" : undefined}
        strokeLinejoin="round"
      />
    </svg>
  );
}

export function PaperclipIcon() {
  return (
    <OutlineIcon
      d="M16.5 6.5 8.4 14.6a2 2 0 0 0 2.8 2.8l8.1-8.1a4 4 0 0 0-5.7-5.7L5.5 11.7a6 6 0 0 0 8.5 8.5l6.3-6.3"
      roundCaps
    />
  );
}

export function FileIcon() {
  return <OutlineIcon d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8zM14 3v5h5" />;
}

// One delivered file: a preview for images, its name, size and type, and
// what can be done with it.
function MediaCardView({ card }: { card: MediaCard }) {
  const [error, setError] = useState("");
  const [broken, setBroken] = useState(false);
  const post = (action: "open" | "reveal", failed: string) => {
    setError("");
    request(`/api/media/${card.id}/${action}`, { method: "POST" }).catch(() => setError(failed));
  };
  const preview = isPreviewable(card.type) && !broken;
  return (
    <li className="media-card" aria-label={"Файл " + card.name}>
      {preview && (
        <img
          className="media-preview"
          src={card.url}
          alt={card.name}
          loading="lazy"
          onError={() => setBroken(true)}
        />
      )}
      <div className="media-head">
        {!preview && <FileIcon />}
        <span className="media-name" title={card.name}>
          {card.name}
        </span>
        <span className="media-meta">
          {formatSize(card.size)} · {typeLabel(card.type, card.name)}
        </span>
      </div>
      <div className="media-actions">
        <button type="button" className="btn btn-secondary" onClick={() => post("open", TEXT_OPEN_FILE_FAILED)}>
          Открыть
        </button>
        <button type="button" className="btn btn-secondary" onClick={() => post("reveal", TEXT_OPEN_FOLDER_FAILED)}>
          Показать в папке
        </button>
        <a className="btn btn-secondary" href={card.url + "?download=1"} download={card.name}>
          Сохранить как…
        </a>
      </div>
      {error !== "" && (
        <p className="media-error" role="status">
          {error}
        </p>
      )}
    </li>
  );
}

export function MediaCards({ cards }: { cards: MediaCard[] }) {
  return (
    <ul className="media-cards" aria-label="Файлы от помощника">
      {cards.map((card) => (
        <MediaCardView key={card.id} card={card} />
      ))}
    </ul>
  );
}

// The files attached to a message of the person.
export function FileChips({ files }: { files: FileChip[] }) {
  return (
    <ul className="file-chips" aria-label="Приложенные файлы">
      {files.map((f) => (
        <li key={f.path} className="file-chip" title={f.path}>
          <FileIcon />
          <span className="file-chip-name">{f.name}</span>
          {f.size !== undefined && <span className="file-chip-size">{formatSize(f.size)}</span>}
        </li>
      ))}
    </ul>
  );
}
