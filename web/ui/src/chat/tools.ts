// What the assistant did: one record per tool call of an answer, and the
// short Russian line the answer shows for it.

import { asRecord } from "../json";
import { mediaCards, type MediaCard } from "./files";

// "" while the call runs.
export type ToolStatus = "" | "done" | "error" | "refused" | "cancelled";

export interface ToolCallView {
  id: string;
  name: string;
  // The call's arguments as the backend sent them (JSON object text).
  arguments: string;
  status: ToolStatus;
  // What the tool gives the person: a diff, a command's output, an address.
  detail: string;
  // Files the call delivered (send_file).
  media?: MediaCard[];
}

const STATUSES: ToolStatus[] = ["", "done", "error", "refused", "cancelled"];

export function toolStatus(value: unknown): ToolStatus {
  return STATUSES.includes(value as ToolStatus) ? (value as ToolStatus) : "error";
}

export const STATUS_TEXT: Record<ToolStatus, string> = {
  "": "выполняется…",
  done: "готово",
  error: "ошибка",
  refused: "отказано",
  cancelled: "отменено",
};

// The longest subject a line shows, in characters.
const SUBJECT_LIMIT = 80;

function parseArgs(text: string): Record<string, unknown> {
  try {
    const value = asRecord(JSON.parse(text));
    if (value) return value;
  } catch {
    // Arguments that are not JSON give the line no subject.
  }
  return {};
}

function text(args: Record<string, unknown>, key: string): string {
  const v = args[key];
  return typeof v === "string" ? v : "";
}

// What each tool does, as a noun phrase, and which argument names its
// subject.
const ACTIONS: Record<string, { label: string; subject: string }> = {
  read_file: { label: "Чтение файла", subject: "path" },
  write_file: { label: "Запись файла", subject: "path" },
  edit_file: { label: "Правка файла", subject: "path" },
  append_file: { label: "Дополнение файла", subject: "path" },
  list_dir: { label: "Просмотр папки", subject: "path" },
  exec: { label: "Команда", subject: "command" },
  web_search: { label: "Поиск в интернете", subject: "query" },
  web_fetch: { label: "Загрузка страницы", subject: "url" },
  remove_wallpaper: { label: "Удаление обоев", subject: "" },
  send_file: { label: "Отправка файла", subject: "path" },
};

// Actions on a running command other than starting it.
const EXEC_ACTIONS: Record<string, string> = {
  poll: "Проверка команды",
  read: "Вывод команды",
  write: "Ввод в команду",
  "send-keys": "Клавиши для команды",
  kill: "Остановка команды",
  list: "Список команд",
};

function shorten(s: string): string {
  const oneLine = s.replace(/\s+/g, " ").trim();
  const chars = Array.from(oneLine);
  return chars.length > SUBJECT_LIMIT ? chars.slice(0, SUBJECT_LIMIT - 1).join("") + "…" : oneLine;
}

// The line's two parts: what was done and to what ("" when nothing).
export function describeTool(name: string, argumentsText: string): { label: string; subject: string } {
  const args = parseArgs(argumentsText);
  if (name === "exec") {
    const action = text(args, "action");
    if (action !== "" && action !== "run") {
      return { label: EXEC_ACTIONS[action] ?? "Команда", subject: shorten(text(args, "sessionId")) };
    }
  }
  const known = ACTIONS[name];
  if (!known) return { label: `Инструмент ${name || "без имени"}`, subject: "" };
  return { label: known.label, subject: known.subject ? shorten(text(args, known.subject)) : "" };
}

// The "tools" of a reopened answer, with anything malformed left out.
export function storedTools(value: unknown): ToolCallView[] {
  if (!Array.isArray(value)) return [];
  const out: ToolCallView[] = [];
  for (const item of value) {
    const r = asRecord(item);
    if (!r || typeof r.name !== "string") continue;
    const view: ToolCallView = {
      id: typeof r.id === "string" ? r.id : "",
      name: r.name,
      arguments: typeof r.arguments === "string" ? r.arguments : "{}",
      status: toolStatus(r.status === "" ? "cancelled" : r.status),
      detail: typeof r.detail === "string" ? r.detail : "",
    };
    const media = mediaCards(r.media);
    if (media.length > 0) view.media = media;
    out.push(view);
  }
  return out;
}

// The detail as plain text: the fence lines a tool wraps a diff or an
// output in are left out, the text between them stays.
export function detailText(detail: string): string {
  return detail
    .split("\n")
    .filter((line) => !/^```[\w-]*\s*$/.test(line))
    .join("\n")
    .replace(/\n+$/, "");
}
