import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type DragEvent,
  type FormEvent,
  type KeyboardEvent,
} from "react";
import { createPortal } from "react-dom";
import { jsonBody, messageOr, request, upload } from "../api";
import { fetchAuthStatus } from "../auth";
import { copyText } from "../clipboard";
import { newId } from "../uuid";
import {
  chatReducer,
  historyMessages,
  initialChatState,
  sessionItems,
  type ChatAction,
  type ChatMessage,
  type ChatState,
  type Effect,
  type SessionItem,
} from "./frames";
import { frameCoalescer } from "./coalesce";
import { SessionList } from "./SessionList";
import { Notifier } from "./attention";
import { conversationMarkdown, downloadText, exportFileName, exportMessages } from "./export";
import { MarkdownView } from "./MarkdownView";
import { ApprovalDialog } from "./ApprovalDialog";
import { describeTool, detailText, STATUS_TEXT, type ToolCallView } from "./tools";
import { warmUpMarkdown } from "./markdown";
import { startPings } from "./pings";
import { Icon } from "../Icon";
import { FileChips, FileIcon, MediaCards, PaperclipIcon } from "./FileViews";
import {
  FILE_LIMIT,
  formatSize,
  tooLargeText,
  TEXT_FILES_UNAVAILABLE,
  TEXT_UPLOAD_FAILED,
  type FileChip,
  type MediaCard,
} from "./files";

export const RECONNECT_DELAY_MS = 1500;
// Below this width the conversation list covers the chat and closes after a
// pick or a click beside it.
const NARROW_PX = 768;
export const TEXT_DELETE_FAILED = "Не удалось удалить диалог";
export const TEXT_RENAME_FAILED = "Не удалось переименовать диалог";
export const TEXT_EXPORT_FAILED = "Не удалось скачать диалог";
export const TOAST_MS = 6000;

export function chatSocketUrl(sessionId: string, loc: Location = window.location): string {
  const scheme = loc.protocol === "https:" ? "wss://" : "ws://";
  return scheme + loc.host + "/api/chat/ws?session_id=" + encodeURIComponent(sessionId);
}

// The reducer of frames.ts behind a ref, so socket handlers always see the
// latest state, and its effects carried out right after each change.
function useChatStore(run: (effect: Effect, dispatch: (action: ChatAction) => void) => void) {
  const current = useRef<ChatState | null>(null);
  if (current.current === null) current.current = initialChatState(newId());
  const [state, setState] = useState<ChatState>(current.current);
  const runner = useRef(run);
  runner.current = run;

  const dispatch = useCallback((action: ChatAction) => {
    const step = chatReducer(current.current as ChatState, action);
    if (step.state !== current.current) {
      current.current = step.state;
      setState(step.state);
    }
    for (const effect of step.effects) runner.current(effect, dispatch);
  }, []);

  return [state, dispatch] as const;
}

// Whether an assistant bubble is as wide as it may get (85 % of its row);
// false while the screen is hidden and nothing has a size.
function atFullWidth(bubble: HTMLElement): boolean {
  const row = bubble.parentElement;
  if (!row || row.clientWidth === 0) return false;
  return bubble.offsetWidth >= row.clientWidth * 0.85 - 1;
}

// Copies an answer's Markdown text.
function CopyAnswer({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), 1500);
    return () => window.clearTimeout(timer);
  }, [copied]);
  return (
    <div className="msg-actions">
      <button
        type="button"
        className="btn btn-ghost"
        onClick={() => void copyText(text).then((ok) => setCopied(ok))}
      >
        {copied ? "Скопировано" : "Копировать"}
      </button>
    </div>
  );
}

// One tool call: what was done, to what, and how it ended; the detail the
// tool gives the person opens below it.
function ToolLine({ tool }: { tool: ToolCallView }) {
  const { label, subject } = describeTool(tool.name, tool.arguments);
  const state = tool.status || "running";
  const head = (
    <>
      <span className="tool-label">{label}</span>
      {subject !== "" && <span className="tool-subject">{subject}</span>}
      <span className={`tool-status tool-status-${state}`}>{STATUS_TEXT[tool.status]}</span>
    </>
  );
  return (
    <li className="tool-line" data-status={state}>
      {tool.detail !== "" ? (
        <details>
          <summary>
            <span className="tool-mark">
              <Icon name="chevron" />
            </span>
            {head}
          </summary>
          <pre className="tool-detail">{detailText(tool.detail)}</pre>
        </details>
      ) : (
        <div className="tool-head">
          <span className="tool-mark">
            <Icon name="dot" />
          </span>
          {head}
        </div>
      )}
    </li>
  );
}

function ToolLines({ tools }: { tools: ToolCallView[] }) {
  return (
    <ul className="tool-lines" aria-label="Что сделал помощник">
      {tools.map((t, i) => (
        <ToolLine key={t.id || i} tool={t} />
      ))}
    </ul>
  );
}

const MessageView = memo(function MessageView({
  message,
  typing,
  onRendered,
}: {
  message: ChatMessage;
  typing: boolean;
  onRendered: () => void;
}) {
  // A bubble sizes itself to its text, which means measuring the whole text
  // on every layout. Once a streaming answer has grown to the widest a
  // bubble may be, it can only stay there, so the width is fixed until the
  // answer is over and each draw lays out its lines only.
  const [full, setFull] = useState(false);
  const fullNow = useRef(false);
  useEffect(() => {
    if (typing) return;
    fullNow.current = false;
    setFull(false);
  }, [typing]);
  const rendered = useRef(onRendered);
  rendered.current = onRendered;
  const typingNow = useRef(typing);
  typingNow.current = typing;
  const onDrawn = useCallback((element: HTMLElement) => {
    const bubble = element.parentElement;
    if (typingNow.current && !fullNow.current && bubble && atFullWidth(bubble)) {
      fullNow.current = true;
      setFull(true);
    }
    rendered.current();
  }, []);

  if (message.role === "notice") {
    return (
      <div className="msg-row msg-row-notice">
        <div className="notice" role="status">
          {message.content}
        </div>
      </div>
    );
  }
  if (message.role === "user") {
    return (
      <div className="msg-row msg-row-user">
        <div className="bubble bubble-user">
          {message.content}
          {message.files && message.files.length > 0 && <FileChips files={message.files} />}
        </div>
      </div>
    );
  }
  const delivered: MediaCard[] = (message.tools ?? []).flatMap((t) => t.media ?? []);
  const tools =
    message.tools && message.tools.length > 0 ? (
      <>
        <ToolLines tools={message.tools} />
        {delivered.length > 0 && <MediaCards cards={delivered} />}
      </>
    ) : null;
  if (message.content === "") {
    if (!typing && !tools) return null;
    return (
      <div className="msg-row msg-row-assistant">
        <div className="bubble bubble-assistant">{tools ?? "…"}</div>
      </div>
    );
  }
  return (
    <div className="msg-row msg-row-assistant">
      <div className={full && typing ? "bubble bubble-assistant bubble-full" : "bubble bubble-assistant"}>
        {tools}
        <MarkdownView content={message.content} onRendered={onDrawn} streaming={typing} />
        {!typing && <CopyAnswer text={message.content} />}
      </div>
    </div>
  );
});

// A file the person attached to the next message: uploaded into the
// working folder as soon as it is picked; `chip` once it is there.
interface PendingFile {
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
  const socket = useRef<WebSocket | null>(null);
  const turnFinished = useRef(onTurnFinished);
  turnFinished.current = onTurnFinished;
  const signedOut = useRef(onSignedOut);
  signedOut.current = onSignedOut;
  const [sidebarOpen, setSidebarOpen] = useState(() => window.innerWidth >= NARROW_PX);
  const closeIfNarrow = useCallback(() => {
    if (window.innerWidth < NARROW_PX) setSidebarOpen(false);
  }, []);
  const scroller = useRef<HTMLDivElement>(null);
  const textarea = useRef<HTMLTextAreaElement>(null);

  const loadSessions = useRef<() => void>(() => {});
  const [notifier] = useState(() => new Notifier());

  const [state, dispatch] = useChatStore((effect, dispatchNow) => {
    switch (effect.kind) {
      case "send": {
        const ws = socket.current;
        if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(effect.frame));
        break;
      }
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
        request("/api/sessions/" + encodeURIComponent(id))
          .then((body) => dispatchNow({ type: "conversationLoaded", id, messages: historyMessages(body) }))
          .catch(() => dispatchNow({ type: "conversationFailed", id }));
        break;
      }
    }
  });

  loadSessions.current = () => {
    request("/api/sessions?limit=50")
      .then((body) => {
        const sessions = sessionItems(body);
        if (sessions) dispatch({ type: "sessionsLoaded", sessions });
      })
      .catch(() => {
        // The list stays as it was.
      });
  };

  useEffect(() => {
    loadSessions.current();
  }, []);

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

  // One socket per conversation and reconnect count; reopened 1.5 s after
  // every close for as long as this screen exists.
  const { sessionId, epoch } = state;
  const currentSession = useRef(sessionId);
  currentSession.current = sessionId;
  useEffect(() => {
    let disposed = false;
    let timer: number | undefined;
    let stopPings = () => {};
    let ws: WebSocket | null = null;
    const connect = () => {
      const s = new WebSocket(chatSocketUrl(sessionId));
      let opened = false;
      ws = s;
      socket.current = s;
      s.onopen = () => {
        opened = true;
        dispatch({ type: "socketOpen", epoch });
        stopPings();
        stopPings = startPings(s, newId);
      };
      s.onerror = () => dispatch({ type: "socketError", epoch });
      s.onmessage = (event) => {
        if (typeof event.data === "string") dispatch({ type: "frame", epoch, data: event.data });
      };
      s.onclose = () => {
        stopPings();
        dispatch({ type: "socketClose", epoch });
        if (disposed) return;
        // A page cannot read why an upgrade failed; a refused connection
        // that the status confirms as signed out (401) ends the chat.
        if (!opened) {
          fetchAuthStatus().then(
            (status) => {
              if (!disposed && !status.authenticated) signedOut.current();
            },
            () => {},
          );
        }
        timer = window.setTimeout(connect, RECONNECT_DELAY_MS);
      };
    };
    connect();
    return () => {
      disposed = true;
      window.clearTimeout(timer);
      stopPings();
      if (ws) {
        ws.onopen = null;
        ws.onerror = null;
        ws.onmessage = null;
        ws.onclose = null;
        ws.close();
        if (socket.current === ws) socket.current = null;
      }
    };
  }, [sessionId, epoch, dispatch]);

  const toastSeq = state.toast?.seq;
  useEffect(() => {
    if (toastSeq === undefined) return;
    const timer = window.setTimeout(() => dispatch({ type: "clearToast", seq: toastSeq }), TOAST_MS);
    return () => window.clearTimeout(timer);
  }, [toastSeq, dispatch]);

  // The view follows new text only while the reader is at the bottom; a
  // reader who scrolled up stays where they are and gets a button down.
  const following = useRef(true);
  // When the reader last wheeled, touched, dragged or pressed a key in the
  // conversation: only their scrolling stops the following, never a
  // change of layout.
  const readerMoved = useRef(-Infinity);
  const [behind, setBehind] = useState(false);
  const onReaderInput = useCallback(() => {
    readerMoved.current = performance.now();
  }, []);
  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const atBottom = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
    if (atBottom) {
      following.current = true;
      setBehind(false);
    } else if (performance.now() - readerMoved.current < 1000) {
      following.current = false;
    }
  }, []);
  // Reading scrollHeight forces a layout, so a streaming answer scrolls at
  // most once per animation frame, not once per update.
  const scrollToBottom = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    if (!following.current) {
      if (el.scrollHeight - el.scrollTop - el.clientHeight >= 40) setBehind(true);
      return;
    }
    el.scrollTop = el.scrollHeight;
  }, []);
  const jumpDown = () => {
    following.current = true;
    setBehind(false);
    scrollToBottom();
  };
  const [scrollSoon] = useState(() => frameCoalescer<null>(scrollToBottom));
  useEffect(() => () => scrollSoon.cancel(), [scrollSoon]);
  useEffect(() => scrollSoon.push(null), [state.messages, state.typing, scrollSoon]);

  // The composer grows with its text.
  useLayoutEffect(() => {
    const el = textarea.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = Math.min(el.scrollHeight, 200) + "px";
  }, [state.input]);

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

  const [pending, setPending] = useState<PendingFile[]>([]);
  const [dragging, setDragging] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const addFiles = (list: FileList | File[]) => {
    if (!filesAllowed) {
      dispatch({ type: "showToast", text: TEXT_FILES_UNAVAILABLE });
      return;
    }
    for (const file of Array.from(list)) {
      if (file.size > FILE_LIMIT) {
        dispatch({ type: "showToast", text: tooLargeText(file.name) });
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
          if (!controller.signal.aborted) dispatch({ type: "showToast", text: messageOr(err, TEXT_UPLOAD_FAILED) });
        });
    }
  };
  const dropPending = (key: string) => {
    setPending((all) => {
      all.find((f) => f.key === key)?.controller.abort();
      return all.filter((f) => f.key !== key);
    });
  };
  const readyFiles = pending.flatMap((f) => (f.chip ? [f.chip] : []));
  const uploading = pending.some((f) => !f.chip);
  const onDragOver = (event: DragEvent) => {
    if (!Array.from(event.dataTransfer.types).includes("Files")) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = filesAllowed ? "copy" : "none";
    setDragging(true);
  };
  const onDrop = (event: DragEvent) => {
    if (!Array.from(event.dataTransfer.types).includes("Files")) return;
    event.preventDefault();
    setDragging(false);
    addFiles(event.dataTransfer.files);
  };

  const isOpen = () => socket.current?.readyState === WebSocket.OPEN;
  const canSend = !state.waiting && !uploading && (state.input.trim() !== "" || readyFiles.length > 0);
  const stop = () => dispatch({ type: "stop", open: isOpen(), frameId: newId() });
  const retry = () => dispatch({ type: "retry", open: isOpen(), frameId: newId(), messageId: newId() });
  const send = () => {
    if (!canSend) return;
    following.current = true;
    setBehind(false);
    // The browser asks about notifications now, while the person acts.
    notifier.askPermission();
    const open = isOpen();
    dispatch({ type: "send", open, frameId: newId(), messageId: newId(), files: readyFiles });
    if (open) setPending([]);
  };
  const newConversation = () => {
    dispatch({ type: "newConversation", id: newId() });
    closeIfNarrow();
    textarea.current?.focus();
  };
  const deleteConversation = useCallback(
    (item: SessionItem) => {
      if (!window.confirm("Удалить диалог «" + item.title + "»? Вернуть его будет нельзя.")) return;
      request("/api/sessions/" + encodeURIComponent(item.id), { method: "DELETE" })
        .then(() => {
          if (item.id === currentSession.current) dispatch({ type: "newConversation", id: newId() });
          loadSessions.current();
        })
        .catch(() => dispatch({ type: "showToast", text: TEXT_DELETE_FAILED }));
    },
    [dispatch],
  );
  const renameConversation = useCallback(
    (item: SessionItem, title: string) => {
      request("/api/sessions/" + encodeURIComponent(item.id), { method: "PUT", body: jsonBody({ title }) })
        .then(() => loadSessions.current())
        .catch((error: unknown) => dispatch({ type: "showToast", text: messageOr(error, TEXT_RENAME_FAILED) }));
    },
    [dispatch],
  );
  const exportConversation = useCallback(
    (item: SessionItem) => {
      request("/api/sessions/" + encodeURIComponent(item.id))
        .then((body) => downloadText(exportFileName(item.title), conversationMarkdown(item.title, exportMessages(body))))
        .catch(() => dispatch({ type: "showToast", text: TEXT_EXPORT_FAILED }));
    },
    [dispatch],
  );
  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    send();
  };
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      send();
    }
  };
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
        <aside className="sidebar">
          <button
            type="button"
            className="btn btn-primary btn-block btn-new"
            onClick={newConversation}
          >
            {/* The plus is an icon; its character, which many system fonts
                lack, stays as the button's text but is not drawn. */}
            <Icon name="plus" />
            <span className="sr-only">＋</span>
            {" новый диалог"}
          </button>
          <nav className="sidebar-list">
            <SessionList
              sessions={state.sessions}
              currentId={state.sessionId}
              onOpen={openConversation}
              onDelete={deleteConversation}
              onRename={renameConversation}
              onExport={exportConversation}
            />
          </nav>
          <div className="sidebar-email" title={email}>
            {email}
          </div>
        </aside>
      )}
      <main
        className={dragging ? "chat-main chat-main-dropping" : "chat-main"}
        onDragOver={onDragOver}
        onDragLeave={(event) => {
          if (event.currentTarget === event.target) setDragging(false);
        }}
        onDrop={onDrop}
        onPointerDown={(event) => {
          const toggle = (event.target as Element).closest?.(".sidebar-toggle");
          if (sidebarOpen && !toggle) closeIfNarrow();
        }}
      >
        <header className="chat-header">
          <button
            type="button"
            className="btn btn-ghost btn-icon sidebar-toggle"
            aria-label={sidebarOpen ? "Скрыть диалоги" : "Показать диалоги"}
            aria-expanded={sidebarOpen}
            onClick={() => setSidebarOpen((open) => !open)}
          >
            <Icon name="menu" />
            <span className="sr-only">☰</span>
          </button>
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
            {state.typing && (
              <div className="msg-row msg-row-assistant">
                <div className="bubble bubble-assistant typing" role="img" aria-label="Помощник печатает">
                  <span className="dot" />
                  <span className="dot" />
                  <span className="dot" />
                </div>
              </div>
            )}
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
        {pending.length > 0 && (
          <ul className="attachments" aria-label="Файлы к сообщению">
            {pending.map((f) => (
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
                  onClick={() => dropPending(f.key)}
                >
                  ×
                </button>
              </li>
            ))}
          </ul>
        )}
        <form className="composer" onSubmit={onSubmit}>
          <button
            type="button"
            className="btn btn-ghost btn-icon btn-attach"
            aria-label="Приложить файл"
            title={filesAllowed ? "Приложить файл" : TEXT_FILES_UNAVAILABLE}
            aria-disabled={filesAllowed ? undefined : true}
            aria-describedby={filesAllowed ? undefined : "attach-unavailable"}
            onClick={() => {
              if (filesAllowed) fileInput.current?.click();
              else dispatch({ type: "showToast", text: TEXT_FILES_UNAVAILABLE });
            }}
          >
            <PaperclipIcon />
          </button>
          {!filesAllowed && (
            <span id="attach-unavailable" className="sr-only">
              {TEXT_FILES_UNAVAILABLE}
            </span>
          )}
          <input
            ref={fileInput}
            type="file"
            multiple
            hidden
            aria-label="Файлы для отправки"
            onChange={(event) => {
              if (event.target.files) addFiles(event.target.files);
              event.target.value = "";
            }}
          />
          <textarea
            ref={textarea}
            autoFocus
            rows={1}
            placeholder="Напишите сообщение…"
            aria-label="Сообщение"
            value={state.input}
            onChange={(e) => dispatch({ type: "setInput", text: e.target.value })}
            onKeyDown={onKeyDown}
          />
          {state.waiting ? (
            <button type="button" className="btn btn-secondary btn-send" aria-label="Остановить" onClick={stop}>
              <Icon name="stop" />
              <span className="sr-only">■</span>
            </button>
          ) : (
            <button type="submit" className="btn btn-primary btn-send" aria-label="Отправить" disabled={!canSend}>
              <Icon name="send" />
              <span className="sr-only">➤</span>
            </button>
          )}
        </form>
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
      {state.toast &&
        createPortal(
          <div className="toast" role="status">
            {state.toast.text}
          </div>,
          document.body,
        )}
    </div>
  );
}
