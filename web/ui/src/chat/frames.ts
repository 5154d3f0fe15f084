// The chat screen's state and every rule that changes it, as a pure
// function: (state, action) → new state + effects for the screen to carry
// out (send a frame, reload the list, ...). No DOM, no sockets, no timers.

import { asRecord } from "../json";
import { storedTools, toolStatus, type ToolCallView } from "./tools";
import { fileChips, mediaCards, type FileChip } from "./files";

export type Role = "user" | "assistant";

// A line in the conversation that is neither side's message: what happened
// to the connection.
export type MessageRole = Role | "notice";

export interface ChatMessage {
  id: string;
  role: MessageRole;
  content: string;
  // An answer's tool calls, in the order they were made.
  tools?: ToolCallView[];
  // The files the person attached to the message.
  files?: FileChip[];
}

// A message of a reopened conversation.
export interface HistoryMessage {
  role: Role;
  content: string;
  tools?: ToolCallView[];
  files?: FileChip[];
}

// One entry of GET /api/sessions.
export interface SessionItem {
  id: string;
  title: string;
  updated_at?: string;
  message_count: number;
}

export interface PendingApproval {
  id: string;
  command: string;
}

export interface Toast {
  text: string;
  // Grows with every new toast, so the same text shown twice restarts its
  // timer.
  seq: number;
}

export interface ChatState {
  sessionId: string;
  // The reconnect counter: a new conversation or a reopened one increases
  // it, and only the socket opened for the current value may change the
  // state.
  epoch: number;
  messages: ChatMessage[];
  sessions: SessionItem[];
  input: string;
  typing: boolean;
  waiting: boolean;
  connected: boolean;
  toast: Toast | null;
  approval: PendingApproval | null;
  alwaysAllow: boolean;
  lastAssistantId: string;
  // The stored conversation asked for and not yet answered.
  opening: string | null;
  // The last message sent, while its turn has not ended well: "Повторить"
  // sends it again. Empty when there is nothing to retry.
  retryText: string;
  // The text of the message whose turn is running.
  sentText: string;
  // The files sent with them.
  retryFiles: FileChip[];
  sentFiles: FileChip[];
}

// What the outside world must do after a change.
export type Effect =
  | { kind: "send"; frame: OutgoingFrame }
  | { kind: "reloadSessions" }
  | { kind: "refreshAuth" }
  | { kind: "fetchConversation"; id: string }
  // Something the person may want to hear about while the window is not in
  // front: an answer that has ended (its text so far) or an approval
  // question waiting.
  | { kind: "attention"; event: "answer" | "approval"; text: string };

export type OutgoingFrame =
  | {
      type: "message.send";
      id: string;
      session_id: string;
      payload: { content: string; attachments?: { path: string }[] };
    }
  | { type: "approval.response"; payload: { id: string; approved: boolean; always: boolean } }
  | { type: "message.stop"; id: string };

export type ChatAction =
  | { type: "socketOpen"; epoch: number }
  | { type: "socketError"; epoch: number }
  | { type: "socketClose"; epoch: number }
  | { type: "frame"; epoch: number; data: string }
  | { type: "setInput"; text: string }
  // `open`: whether the socket can send now. `frameId` and `messageId` are
  // fresh ids for the frame and the user's message; `files` the attached
  // files already in the working folder.
  | { type: "send"; open: boolean; frameId: string; messageId: string; files?: FileChip[] }
  // Ends the running answer; what it said so far stays.
  | { type: "stop"; open: boolean; frameId: string }
  // Sends the failed message again.
  | { type: "retry"; open: boolean; frameId: string; messageId: string }
  | { type: "setAlwaysAllow"; value: boolean }
  | { type: "answerApproval"; approved: boolean; open: boolean }
  | { type: "newConversation"; id: string }
  | { type: "openConversation"; id: string }
  | { type: "conversationLoaded"; id: string; messages: HistoryMessage[] }
  | { type: "conversationFailed"; id: string }
  | { type: "sessionsLoaded"; sessions: SessionItem[] }
  | { type: "showToast"; text: string }
  | { type: "clearToast"; seq: number };

export interface Step {
  state: ChatState;
  effects: Effect[];
}

export const TEXT_NO_CONNECTION = "Нет соединения. Подождите секунду и попробуйте снова.";
export const TEXT_NO_ANSWER = "Не удалось получить ответ";
export const TEXT_OPEN_FAILED = "Не удалось открыть диалог";
export const TEXT_NOT_SAVED = "Не удалось сохранить разговор";
export const TEXT_DROPPED = "Связь прервалась во время ответа. Ответ мог остаться неполным.";

type LivePart =
  | "typing"
  | "waiting"
  | "connected"
  | "approval"
  | "lastAssistantId"
  | "opening"
  | "retryText"
  | "sentText"
  | "retryFiles"
  | "sentFiles";

// A conversation's live parts as they start: no answer on its way, no
// socket yet, no question open, nothing sent or to send again.
function idleLiveParts(): Pick<ChatState, LivePart> {
  return {
    typing: false,
    waiting: false,
    connected: false,
    approval: null,
    lastAssistantId: "",
    opening: null,
    retryText: "",
    sentText: "",
    retryFiles: [],
    sentFiles: [],
  };
}

export function initialChatState(sessionId: string): ChatState {
  return {
    sessionId,
    epoch: 0,
    messages: [],
    sessions: [],
    input: "",
    toast: null,
    alwaysAllow: false,
    ...idleLiveParts(),
  };
}

const same = (state: ChatState): Step => ({ state, effects: [] });

// Tool calls still shown as running once their turn is over ended with it.
function settleTools(messages: ChatMessage[]): ChatMessage[] {
  if (!messages.some((m) => m.tools?.some((t) => t.status === ""))) return messages;
  return messages.map((m) =>
    m.tools?.some((t) => t.status === "")
      ? { ...m, tools: m.tools.map((t) => (t.status === "" ? { ...t, status: "cancelled" as const } : t)) }
      : m,
  );
}

function withToast(state: ChatState, text: string): ChatState {
  return { ...state, toast: { text, seq: (state.toast?.seq ?? 0) + 1 } };
}

function str(value: unknown): string {
  return typeof value === "string" ? value : "";
}

interface IncomingFrame {
  type: string;
  payload: Record<string, unknown>;
}

// A text frame from the socket; null when it is not a JSON object with a
// text type. A missing or non-object payload reads as {}.
export function parseFrame(data: string): IncomingFrame | null {
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    return null;
  }
  const record = asRecord(value);
  if (!record || typeof record.type !== "string") return null;
  return { type: record.type, payload: asRecord(record.payload) ?? {} };
}

function applyFrame(state: ChatState, frame: IncomingFrame): Step {
  const p = frame.payload;
  switch (frame.type) {
    case "message.create": {
      const id = str(p.message_id);
      if (id === "") return same(state);
      const exists = state.messages.some((m) => m.id === id);
      const messages = exists
        ? state.messages
        : [...state.messages, { id, role: "assistant" as const, content: str(p.content) }];
      return same({ ...state, lastAssistantId: id, waiting: true, messages });
    }
    case "message.update": {
      const id = str(p.message_id);
      if (id === "") return same(state);
      const content = str(p.content);
      const index = state.messages.findIndex((m) => m.id === id);
      const messages =
        index < 0
          ? [...state.messages, { id, role: "assistant" as const, content }]
          : state.messages.map((m, i) => (i === index ? { ...m, content } : m));
      return same({ ...state, messages });
    }
    case "tool.start":
    case "tool.result": {
      const id = str(p.message_id);
      const callId = str(p.call_id);
      if (id === "" || callId === "") return same(state);
      const index = state.messages.findIndex((m) => m.id === id && m.role === "assistant");
      const base: ChatMessage =
        index < 0 ? { id, role: "assistant", content: "" } : state.messages[index];
      const tools = base.tools ?? [];
      const at = tools.findIndex((t) => t.id === callId);
      let next: typeof tools;
      if (frame.type === "tool.start") {
        const call = { id: callId, name: str(p.name), arguments: str(p.arguments) || "{}", status: "" as const, detail: "" };
        next = at < 0 ? [...tools, call] : tools.map((t, i) => (i === at ? call : t));
      } else {
        const media = mediaCards(p.media);
        const end = { status: toolStatus(p.status), detail: str(p.detail), ...(media.length > 0 ? { media } : {}) };
        next =
          at < 0
            ? [...tools, { id: callId, name: "", arguments: "{}", ...end }]
            : tools.map((t, i) => (i === at ? { ...t, ...end } : t));
      }
      const updated = { ...base, tools: next };
      const messages =
        index < 0
          ? [...state.messages, updated]
          : state.messages.map((m, i) => (i === index ? updated : m));
      return same({ ...state, messages });
    }
    case "typing.start":
      return same({ ...state, typing: true, waiting: true });
    case "typing.stop": {
      const answer = state.messages.find((m) => m.id === state.lastAssistantId && m.role === "assistant");
      return {
        state: { ...state, typing: false, waiting: false, messages: settleTools(state.messages) },
        effects: [
          { kind: "reloadSessions" },
          { kind: "refreshAuth" },
          { kind: "attention", event: "answer", text: answer?.content ?? "" },
        ],
      };
    }
    case "error": {
      if (str(p.code) === "save_failed") {
        // The turn is over and its answer stays; the conversation exists in
        // memory only. Said as a line in the conversation, which outlasts a
        // toast and offers no retry: the message needs no sending again.
        const notice: ChatMessage = {
          id: `notice-${state.epoch}-${state.messages.length}`,
          role: "notice",
          content: str(p.message) || TEXT_NOT_SAVED,
        };
        return same({ ...state, messages: [...state.messages, notice] });
      }
      const text = str(p.message) || TEXT_NO_ANSWER;
      const last = state.lastAssistantId;
      const messages = settleTools(
        state.messages.filter((m) => !(last !== "" && m.id === last && m.content.trim() === "" && !m.tools?.length)),
      );
      return same(
        withToast(
          { ...state, typing: false, waiting: false, messages, retryText: state.sentText, retryFiles: state.sentFiles },
          text,
        ),
      );
    }
    case "approval.request": {
      const id = str(p.id);
      if (id === "") return same(state);
      const command = str(p.command);
      return {
        state: { ...state, alwaysAllow: false, approval: { id, command } },
        effects: [{ kind: "attention", event: "approval", text: command }],
      };
    }
    default:
      return same(state);
  }
}

// Leaves the current conversation's live parts behind: the socket of the
// old epoch no longer counts.
function switchTo(state: ChatState, id: string, messages: ChatMessage[]): ChatState {
  return {
    ...state,
    sessionId: id,
    epoch: state.epoch + 1,
    messages,
    ...idleLiveParts(),
  };
}

// Sends `text` as the user's next message; `unsent` is the state to keep when
// the socket cannot send.
function sendText(
  state: ChatState,
  text: string,
  files: FileChip[],
  action: { open: boolean; frameId: string; messageId: string },
  unsent: ChatState,
): Step {
  if (!action.open) return same(withToast(unsent, TEXT_NO_CONNECTION));
  const payload: { content: string; attachments?: { path: string }[] } = { content: text };
  if (files.length > 0) payload.attachments = files.map((f) => ({ path: f.path }));
  const frame: OutgoingFrame = {
    type: "message.send",
    id: action.frameId,
    session_id: state.sessionId,
    payload,
  };
  const message: ChatMessage = { id: action.messageId, role: "user", content: text };
  if (files.length > 0) message.files = files;
  return {
    state: {
      ...state,
      messages: [...state.messages, message],
      waiting: true,
      sentText: text,
      sentFiles: files,
      retryText: "",
      retryFiles: [],
    },
    effects: [{ kind: "send", frame }],
  };
}

export function chatReducer(state: ChatState, action: ChatAction): Step {
  switch (action.type) {
    case "socketOpen":
      if (action.epoch !== state.epoch) return same(state);
      return same({ ...state, connected: true });
    case "socketError":
      if (action.epoch !== state.epoch) return same(state);
      return same({ ...state, connected: false });
    case "socketClose": {
      if (action.epoch !== state.epoch) return same(state);
      const closed = { ...state, connected: false, approval: null, typing: false, waiting: false };
      if (!state.waiting) return same(closed);
      // The turn ends with the connection; what arrived of the answer stays.
      const notice: ChatMessage = {
        id: `notice-${state.epoch}-${state.messages.length}`,
        role: "notice",
        content: TEXT_DROPPED,
      };
      return same({
        ...closed,
        messages: [...settleTools(state.messages), notice],
        retryText: state.sentText,
        retryFiles: state.sentFiles,
      });
    }
    case "frame": {
      if (action.epoch !== state.epoch) return same(state);
      const frame = parseFrame(action.data);
      return frame ? applyFrame(state, frame) : same(state);
    }
    case "setInput":
      return same({ ...state, input: action.text });
    case "send": {
      const text = state.input.trim();
      const files = action.files ?? [];
      if (text === "" && files.length === 0) return same(state);
      return sendText({ ...state, input: "" }, text, files, action, state);
    }
    case "stop": {
      if (!state.waiting || !action.open) return same(state);
      return {
        state: { ...state, approval: null },
        effects: [{ kind: "send", frame: { type: "message.stop", id: action.frameId } }],
      };
    }
    case "retry": {
      if ((state.retryText === "" && state.retryFiles.length === 0) || state.waiting) return same(state);
      return sendText(state, state.retryText, state.retryFiles, action, state);
    }
    case "setAlwaysAllow":
      return same({ ...state, alwaysAllow: action.value });
    case "answerApproval": {
      const pending = state.approval;
      if (!pending) return same(state);
      const effects: Effect[] = action.open
        ? [
            {
              kind: "send",
              frame: {
                type: "approval.response",
                payload: {
                  id: pending.id,
                  approved: action.approved,
                  always: action.approved && state.alwaysAllow,
                },
              },
            },
          ]
        : [];
      return { state: { ...state, approval: null }, effects };
    }
    case "newConversation":
      return same({ ...switchTo(state, action.id, []), toast: null });
    case "openConversation":
      if (action.id === state.sessionId) return same(state);
      return {
        state: { ...state, opening: action.id },
        effects: [{ kind: "fetchConversation", id: action.id }],
      };
    case "conversationLoaded": {
      if (action.id !== state.opening) return same(state);
      const messages = action.messages.map((m, index) => {
        const message: ChatMessage = { id: `history-${action.id}-${index}`, role: m.role, content: m.content };
        if (m.tools && m.tools.length > 0) message.tools = m.tools;
        if (m.files && m.files.length > 0) message.files = m.files;
        return message;
      });
      return same(switchTo(state, action.id, messages));
    }
    case "conversationFailed":
      if (action.id !== state.opening) return same(state);
      return same(withToast({ ...state, opening: null }, TEXT_OPEN_FAILED));
    case "sessionsLoaded":
      return same({ ...state, sessions: action.sessions });
    case "showToast":
      return same(withToast(state, action.text));
    case "clearToast":
      if (state.toast?.seq !== action.seq) return same(state);
      return same({ ...state, toast: null });
  }
}

// The messages of GET /api/sessions/{id}, with anything malformed left out;
// an answer keeps its tool calls.
export function historyMessages(body: unknown): HistoryMessage[] {
  const list = (body as { messages?: unknown } | null)?.messages;
  if (!Array.isArray(list)) return [];
  const out: HistoryMessage[] = [];
  for (const item of list) {
    const role = (item as { role?: unknown } | null)?.role;
    if (role !== "user" && role !== "assistant") continue;
    const message: HistoryMessage = { role, content: str((item as { content?: unknown }).content) };
    if (role === "assistant") {
      const tools = storedTools((item as { tools?: unknown }).tools);
      if (tools.length > 0) message.tools = tools;
    } else {
      const files = fileChips((item as { files?: unknown }).files);
      if (files.length > 0) message.files = files;
    }
    out.push(message);
  }
  return out;
}

// The list of GET /api/sessions, with anything malformed left out.
export function sessionItems(body: unknown): SessionItem[] | null {
  if (!Array.isArray(body)) return null;
  const out: SessionItem[] = [];
  for (const item of body) {
    if (item === null || typeof item !== "object") continue;
    const r = item as Record<string, unknown>;
    if (typeof r.id !== "string" || r.id === "") continue;
    out.push({
      id: r.id,
      title: str(r.title),
      updated_at: str(r.updated_at),
      message_count: typeof r.message_count === "number" ? r.message_count : 0,
    });
  }
  return out;
}
