import { memo, useState } from "react";
import type { SessionItem } from "./frames";
import { SessionEntry } from "./SessionEntry";
import { filterSessions } from "./sessions";

export { MAX_TITLE_CHARS } from "./SessionEntry";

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
        {shown.map((s) => (
          <SessionEntry
            key={s.id}
            item={s}
            current={s.id === currentId}
            editing={editing === s.id}
            onOpen={onOpen}
            onEdit={() => setEditing(s.id)}
            onEditEnd={() => setEditing(null)}
            onDelete={onDelete}
            onRename={onRename}
            onExport={onExport}
          />
        ))}
      </ul>
    </>
  );
});
