import { memo, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Icon } from "../Icon";
import type { SessionItem } from "./frames";
import { dayLabel, filterSessions } from "./sessions";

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

export const SessionList = memo(function SessionList({
  sessions,
  currentId,
  onOpen,
  onDelete,
  onRename,
  onExport,
}: {
  sessions: SessionItem[];
  currentId: string;
  onOpen: (id: string) => void;
  onDelete: (item: SessionItem) => void;
  // A new title for the conversation; empty gives back the one made from
  // its first message.
  onRename: (item: SessionItem, title: string) => void;
  onExport: (item: SessionItem) => void;
}) {
  const [query, setQuery] = useState("");
  const [editing, setEditing] = useState<string | null>(null);
  if (sessions.length === 0) return <p className="sidebar-empty">Пока нет диалогов</p>;
  const shown = filterSessions(sessions, query);
  return (
    <>
      <input
        type="search"
        className="session-filter"
        placeholder="Найти диалог"
        aria-label="Найти диалог"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      {shown.length === 0 && <p className="sidebar-empty">Ничего не найдено</p>}
      <ul className="session-list" aria-label="Диалоги">
        {shown.map((s) => {
          const current = s.id === currentId;
          const day = dayLabel(s.updated_at);
          return (
            <li key={s.id} className="session-item">
              {editing === s.id ? (
                <TitleEditor item={s} onSave={onRename} onDone={() => setEditing(null)} />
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
              {editing !== s.id && (
                <div className="session-actions">
                  <button
                    type="button"
                    className="btn btn-ghost btn-icon session-action"
                    aria-label={"Переименовать диалог «" + s.title + "»"}
                    title="Переименовать"
                    onClick={() => setEditing(s.id)}
                  >
                    <Icon name="pencil" />
                  </button>
                  <button
                    type="button"
                    className="btn btn-ghost btn-icon session-action"
                    aria-label={"Скачать диалог «" + s.title + "» в Markdown"}
                    title="Скачать в Markdown"
                    onClick={() => onExport(s)}
                  >
                    <Icon name="download" />
                  </button>
                  <button
                    type="button"
                    className="btn btn-ghost btn-icon session-delete"
                    aria-label={"Удалить диалог «" + s.title + "»"}
                    title="Удалить диалог"
                    onClick={() => onDelete(s)}
                  >
                    <Icon name="close" />
                    <span className="sr-only">×</span>
                  </button>
                </div>
              )}
            </li>
          );
        })}
      </ul>
    </>
  );
});
