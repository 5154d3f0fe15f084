import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { IconButton } from "../ui";
import type { SessionItem } from "./frames";
import { dayLabel } from "./sessions";

// The longest title a person may give, in characters (the backend's limit).
export const MAX_TITLE_CHARS = 200;

// The field that takes a conversation's new title in place of its button.
// Enter or leaving the field saves, Esc gives up.
function TitleEditor({
  item,
  onSave,
  onDone,
}: {
  item: SessionItem;
  onSave: (item: SessionItem, title: string) => void;
  onDone: () => void;
}) {
  const [value, setValue] = useState(item.title);
  const field = useRef<HTMLInputElement>(null);
  const finished = useRef(false);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const finish = (save: boolean) => {
    if (finished.current) return;
    finished.current = true;
    const title = value.replace(/\s+/g, " ").trim();
    if (save && title !== item.title.trim()) onSave(item, title);
    onDone();
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" && !event.nativeEvent.isComposing) {
      event.preventDefault();
      finish(true);
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      finish(false);
    }
  };
  return (
    <input
      ref={field}
      type="text"
      className="session-title-field"
      aria-label="Название диалога"
      maxLength={MAX_TITLE_CHARS}
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onKeyDown={onKeyDown}
      onBlur={() => finish(true)}
    />
  );
}

// One conversation in the list: its button, or the title field while it is
// renamed, and its rename, download and delete buttons.
export function SessionEntry({
  item: s,
  current,
  editing,
  onOpen,
  onEdit,
  onEditEnd,
  onDelete,
  onRename,
  onExport,
}: {
  item: SessionItem;
  current: boolean;
  editing: boolean;
  onOpen: (id: string) => void;
  onEdit: () => void;
  onEditEnd: () => void;
  onDelete: (item: SessionItem) => void;
  onRename: (item: SessionItem, title: string) => void;
  onExport: (item: SessionItem) => void;
}) {
  const day = dayLabel(s.updated_at);
  return (
    <li className="session-item">
      {editing ? (
        <TitleEditor item={s} onSave={onRename} onDone={onEditEnd} />
      ) : (
        <button
          type="button"
          className={current ? "session session-current" : "session"}
          aria-current={current ? "true" : undefined}
          onClick={() => onOpen(s.id)}
        >
          <span className="session-title">{s.title}</span>
          <span className="session-count">{(day ? day + " · " : "") + s.message_count + " сообщ."}</span>
        </button>
      )}
      {!editing && (
        <div className="session-actions">
          <IconButton
            icon="pencil"
            className="session-action"
            label={"Переименовать диалог «" + s.title + "»"}
            title="Переименовать"
            onClick={onEdit}
          />
          <IconButton
            icon="download"
            className="session-action"
            label={"Скачать диалог «" + s.title + "» в Markdown"}
            title="Скачать в Markdown"
            onClick={() => onExport(s)}
          />
          <IconButton
            icon="close"
            text="×"
            className="session-delete"
            label={"Удалить диалог «" + s.title + "»"}
            title="Удалить диалог"
            onClick={() => onDelete(s)}
          />
        </div>
      )}
    </li>
  );
}
