import { useCallback } from "react";
import { jsonBody, messageOr, request } from "../api";
import { useLatest } from "../hooks/useLatest";
import { Icon } from "../Icon";
import { conversationMarkdown, downloadText, exportFileName, exportMessages } from "./export";
import type { SessionItem } from "./frames";
import { SessionList } from "./SessionList";
import { sessionPath } from "./sessions";

export const TEXT_DELETE_FAILED = "Не удалось удалить диалог";
export const TEXT_RENAME_FAILED = "Не удалось переименовать диалог";
export const TEXT_EXPORT_FAILED = "Не удалось скачать диалог";

export interface SidebarProps {
  email: string;
  sessions: SessionItem[];
  currentId: string;
  onNew: () => void;
  onOpen: (id: string) => void;
  // The backend has deleted the conversation `id`.
  onDeleted: (id: string) => void;
  // The backend has renamed a conversation: the list is out of date.
  onRenamed: () => void;
  // An action failed; `text` says which.
  onError: (text: string) => void;
}

// What the list's buttons do to a conversation on the backend. The handlers
// are made once, so the memoized list does not draw again with each render
// of the chat.
function useSessionActions({ onDeleted, onRenamed, onError }: Pick<SidebarProps, "onDeleted" | "onRenamed" | "onError">) {
  const on = useLatest({ onDeleted, onRenamed, onError });
  const remove = useCallback(
    (item: SessionItem) => {
      if (!window.confirm("Удалить диалог «" + item.title + "»? Вернуть его будет нельзя.")) return;
      request(sessionPath(item.id), { method: "DELETE" })
        .then(() => on.current.onDeleted(item.id))
        .catch(() => on.current.onError(TEXT_DELETE_FAILED));
    },
    [on],
  );
  const rename = useCallback(
    (item: SessionItem, title: string) => {
      request(sessionPath(item.id), { method: "PUT", body: jsonBody({ title }) })
        .then(() => on.current.onRenamed())
        .catch((error: unknown) => on.current.onError(messageOr(error, TEXT_RENAME_FAILED)));
    },
    [on],
  );
  const download = useCallback(
    (item: SessionItem) => {
      request(sessionPath(item.id))
        .then((body) => downloadText(exportFileName(item.title), conversationMarkdown(item.title, exportMessages(body))))
        .catch(() => on.current.onError(TEXT_EXPORT_FAILED));
    },
    [on],
  );
  return { remove, rename, download };
}

// The conversations beside the chat: a new one, the list, and whose they are.
export function Sidebar({ email, sessions, currentId, onNew, onOpen, ...actions }: SidebarProps) {
  const { remove, rename, download } = useSessionActions(actions);
  return (
    <aside className="sidebar">
      <button type="button" className="btn btn-primary btn-block btn-new" onClick={onNew}>
        {/* The plus is an icon; its character, which many system fonts
            lack, stays as the button's text but is not drawn. */}
        <Icon name="plus" />
        <span className="sr-only">＋</span>
        {" новый диалог"}
      </button>
      <nav className="sidebar-list">
        <SessionList
          sessions={sessions}
          currentId={currentId}
          onOpen={onOpen}
          onDelete={remove}
          onRename={rename}
          onExport={download}
        />
      </nav>
      <div className="sidebar-email" title={email}>
        {email}
      </div>
    </aside>
  );
}
