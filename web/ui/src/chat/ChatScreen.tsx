import "./chat.css";
import { useCallback, useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { request } from "../api";
import { useLatest } from "../hooks/useLatest";
import { IconButton } from "../ui";
import { newId } from "../uuid";
import {
  chatReducer,
  historyMessages,
  initialChatState,
  sessionItems,
  type ChatAction,
  type ChatState,
  type Effect,
} from "./frames";
import { Notifier } from "./attention";
import { ApprovalDialog } from "./ApprovalDialog";
import { warmUpMarkdown } from "./markdown";
import { useFileDrop, usePendingFiles } from "./Attachments";
import { Composer } from "./Composer";
import { MessageView, TypingBubble } from "./MessageView";
import { sessionPath } from "./sessions";
import { Sidebar } from "./Sidebar";
import { useChatSocket } from "./useChatSocket";
import { useScrollFollow } from "./useScrollFollow";
import { TEXT_FILES_UNAVAILABLE } from "./files";
import { Toast } from "./Toast";

export { TEXT_DELETE_FAILED, TEXT_EXPORT_FAILED, TEXT_RENAME_FAILED } from "./Sidebar";

// Below this width the conversation list covers the chat and closes after a
// pick or a click beside it.
const NARROW_PX = 768;

// The reducer of frames.ts behind a ref, so socket handlers always see the
// latest state, and its effects carried out right after each change.
function useChatStore(run: (effect: Effect, dispatch: (action: ChatAction) => void) => void) {
  const current = useRef<ChatState | null>(null);
  if (current.current === null) current.current = initialChatState(newId());
  const [state, setState] = useState<ChatState>(current.current);
  const runner = useLatest(run);

  const dispatch = useCallback((action: ChatAction) => {
    const step = chatReducer(current.current as ChatState, action);
    if (step.state !== current.current) {
      current.current = step.state;
      setState(step.state);
    }
    for (const effect of step.effects) runner.current(effect, dispatch);
  }, [runner]);

  return [state, dispatch] as const;
}

export interface ChatScreenProps {
  email: string;
  hidden: boolean;
  onOpenSettings: () => void;
  // A turn has ended: the root refreshes the sign-in status.
  onTurnFinished: () => void;
  // The backend refused the chat connection and reports no sign-in: the
  // root returns to the sign-in screen.
  onSignedOut: () => void;
}

export function ChatScreen({ email, hidden, onOpenSettings, onTurnFinished, onSignedOut }: ChatScreenProps) {
  const turnFinished = useLatest(onTurnFinished);
  const [sidebarOpen, setSidebarOpen] = useState(() => window.innerWidth >= NARROW_PX);
  const closeIfNarrow = useCallback(() => {
    if (window.innerWidth < NARROW_PX) setSidebarOpen(false);
  }, []);
  const textarea = useRef<HTMLTextAreaElement>(null);

  const [notifier] = useState(() => new Notifier());

  // Effects are carried out after a render, once `socket` and
  // `loadSessions` below exist.
  const [state, dispatch] = useChatStore((effect, dispatchNow) => {
    switch (effect.kind) {
      case "send":
        socket.send(effect.frame);
        break;
      case "reloadSessions":
        loadSessions.current();
        break;
      case "refreshAuth":
        turnFinished.current();
        break;
      case "attention":
        notifier.notify(effect.event, effect.text);
        break;
      case "fetchConversation": {
        const id = effect.id;
        request(sessionPath(id))
          .then((body) => dispatchNow({ type: "conversationLoaded", id, messages: historyMessages(body) }))
          .catch(() => dispatchNow({ type: "conversationFailed", id }));
        break;
      }
    }
  });

  const loadSessions = useLatest(() => {
    request("/api/sessions?limit=50")
      .then((body) => {
        const sessions = sessionItems(body);
        if (sessions) dispatch({ type: "sessionsLoaded", sessions });
      })
      .catch(() => {
        // The list stays as it was.
      });
  });

  useEffect(() => {
    loadSessions.current();
  }, [loadSessions]);

  // Notifications shown while the person was away close when they are back.
  useEffect(() => {
    const back = () => {
      if (document.visibilityState === "visible") notifier.closeAll();
    };
    window.addEventListener("focus", back);
    document.addEventListener("visibilitychange", back);
    return () => {
      window.removeEventListener("focus", back);
      document.removeEventListener("visibilitychange", back);
    };
  }, [notifier]);

  // The first answer should not pay for the Markdown code's first run.
  useEffect(() => {
    if (typeof window.requestIdleCallback === "function") {
      const handle = window.requestIdleCallback(warmUpMarkdown, { timeout: 3000 });
      return () => window.cancelIdleCallback(handle);
    }
    const timer = window.setTimeout(warmUpMarkdown, 1000);
    return () => window.clearTimeout(timer);
  }, []);

  const { sessionId, epoch } = state;
  const currentSession = useLatest(sessionId);
  const socket = useChatSocket(sessionId, epoch, dispatch, onSignedOut);

  const { scroller, behind, onScroll, onReaderInput, scrollToBottom, follow, jumpDown } = useScrollFollow([
    state.messages,
    state.typing,
  ]);

  // A finished answer is read out to screen readers.
  let announcement = "";
  if (!state.waiting) {
    const last = state.messages[state.messages.length - 1];
    if (last?.role === "assistant" && !last.id.startsWith("history-")) announcement = last.content;
  }

  // The access level decides whether the person can hand over files: read
  // when the chat shows (again, after the settings).
  const [accessLevel, setAccessLevel] = useState("");
  useEffect(() => {
    if (hidden) return;
    let live = true;
    request<{ access_level?: unknown }>("/api/settings").then(
      (body) => {
        if (live && typeof body?.access_level === "string") setAccessLevel(body.access_level);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [hidden]);
  const filesAllowed = accessLevel !== "internet_only";

  const showToast = useCallback((text: string) => dispatch({ type: "showToast", text }), [dispatch]);
  const attachments = usePendingFiles(filesAllowed, showToast);
  const { dragging, onDragOver, onDragLeave, onDrop } = useFileDrop(filesAllowed, attachments.addFiles);

  const isOpen = socket.isOpen;
  const stop = () => dispatch({ type: "stop", open: isOpen(), frameId: newId() });
  const retry = () => dispatch({ type: "retry", open: isOpen(), frameId: newId(), messageId: newId() });
  // The composer calls this only when there is something to send.
  const send = () => {
    follow();
    // The browser asks about notifications now, while the person acts.
    notifier.askPermission();
    const open = isOpen();
    dispatch({ type: "send", open, frameId: newId(), messageId: newId(), files: attachments.readyFiles });
    if (open) attachments.clearPending();
  };
  const newConversation = () => {
    dispatch({ type: "newConversation", id: newId() });
    closeIfNarrow();
    textarea.current?.focus();
  };
  const onDeleted = useCallback(
    (id: string) => {
      if (id === currentSession.current) dispatch({ type: "newConversation", id: newId() });
      loadSessions.current();
    },
    [dispatch, currentSession, loadSessions],
  );
  const reloadSessions = useCallback(() => loadSessions.current(), [loadSessions]);
  const openConversation = useCallback(
    (id: string) => {
      dispatch({ type: "openConversation", id });
      closeIfNarrow();
    },
    [dispatch, closeIfNarrow],
  );

  return (
    <div className="chat-screen" hidden={hidden}>
      {sidebarOpen && (
        <Sidebar
          email={email}
          sessions={state.sessions}
          currentId={state.sessionId}
          onNew={newConversation}
          onOpen={openConversation}
          onDeleted={onDeleted}
          onRenamed={reloadSessions}
          onError={showToast}
        />
      )}
      <main
        className={dragging ? "chat-main chat-main-dropping" : "chat-main"}
        onDragOver={onDragOver}
        onDragLeave={onDragLeave}
        onDrop={onDrop}
        onPointerDown={(event) => {
          const toggle = (event.target as Element).closest?.(".sidebar-toggle");
          if (sidebarOpen && !toggle) closeIfNarrow();
        }}
      >
        <header className="chat-header">
          <IconButton
            icon="menu"
            text="☰"
            className="sidebar-toggle"
            label={sidebarOpen ? "Скрыть диалоги" : "Показать диалоги"}
            aria-expanded={sidebarOpen}
            onClick={() => setSidebarOpen((open) => !open)}
          />
          <h1 className="chat-title">Помощник</h1>
          <span className={state.connected ? "status status-on" : "status status-off"}>
            <span className="status-dot" aria-hidden="true" />
            {state.connected ? "на связи" : "нет связи"}
          </span>
          <button type="button" className="btn btn-ghost" onClick={onOpenSettings}>
            Настройки
          </button>
        </header>
        <div
          className="messages"
          ref={scroller}
          onScroll={onScroll}
          onWheel={onReaderInput}
          onTouchMove={onReaderInput}
          onPointerDown={onReaderInput}
          onKeyDown={onReaderInput}
        >
          <div className="messages-column">
            {state.messages.length === 0 ? (
              <div className="empty-chat">
                <h2>Чем помочь?</h2>
                <p>Задайте вопрос или попросите что-нибудь сделать.</p>
              </div>
            ) : (
              state.messages.map((m) => (
                <MessageView key={m.id} message={m} typing={state.typing} onRendered={scrollToBottom} />
              ))
            )}
            {(state.retryText !== "" || state.retryFiles.length > 0) && !state.waiting && (
              <div className="msg-row msg-row-notice">
                <button type="button" className="btn btn-secondary btn-retry" onClick={retry}>
                  Повторить
                </button>
              </div>
            )}
            {state.typing && <TypingBubble />}
          </div>
        </div>
        {behind && (
          <button type="button" className="btn btn-secondary jump-down" onClick={jumpDown}>
            к новым сообщениям
          </button>
        )}
        <div className="sr-only" aria-live="polite">
          {announcement}
        </div>
        <Composer
          input={state.input}
          onInput={(text) => dispatch({ type: "setInput", text })}
          waiting={state.waiting}
          onSend={send}
          onStop={stop}
          attachments={attachments}
          filesAllowed={filesAllowed}
          onFilesUnavailable={() => showToast(TEXT_FILES_UNAVAILABLE)}
          inputRef={textarea}
        />
      </main>
      {/* The approval question and the toasts live outside this screen,
          which is hidden while Settings is open, so they show above every
          screen. */}
      {state.approval &&
        createPortal(
        <ApprovalDialog
          key={state.approval.id}
          command={state.approval.command}
          always={state.alwaysAllow}
          onAlways={(value) => dispatch({ type: "setAlwaysAllow", value })}
          onAnswer={(approved) => dispatch({ type: "answerApproval", approved, open: isOpen() })}
        />,
          document.body,
        )}
      <Toast toast={state.toast} onExpired={(seq) => dispatch({ type: "clearToast", seq })} />
    </div>
  );
}
