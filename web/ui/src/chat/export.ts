// A conversation as a Markdown file the person can keep: a heading with its
// title, then each message under who wrote it; the assistant's tool calls
// as text lines above its answer.
import { describeTool, STATUS_TEXT, storedTools, type ToolCallView } from "./tools";

export interface ExportMessage {
  role: "user" | "assistant";
  content: string;
  created_at?: string;
  tools?: ToolCallView[];
}

// The messages of GET /api/sessions/{id}, with anything malformed left out.
export function exportMessages(body: unknown): ExportMessage[] {
  const list = (body as { messages?: unknown } | null)?.messages;
  if (!Array.isArray(list)) return [];
  const out: ExportMessage[] = [];
  for (const item of list) {
    if (item === null || typeof item !== "object") continue;
    const r = item as Record<string, unknown>;
    if (r.role !== "user" && r.role !== "assistant") continue;
    const message: ExportMessage = { role: r.role, content: typeof r.content === "string" ? r.content : "" };
    if (typeof r.created_at === "string" && r.created_at !== "") message.created_at = r.created_at;
    const tools = r.role === "assistant" ? storedTools(r.tools) : [];
    if (tools.length > 0) message.tools = tools;
    out.push(message);
  }
  return out;
}

// "14:35, 3 марта 2025 г." in the person's local time; "" for a time that
// does not parse.
export function exportTime(time: string | undefined): string {
  if (!time) return "";
  const at = new Date(time);
  if (Number.isNaN(at.getTime())) return "";
  const day = at.toLocaleDateString("ru-RU", { day: "numeric", month: "long", year: "numeric" });
  const clock = at.toLocaleTimeString("ru-RU", { hour: "2-digit", minute: "2-digit" });
  return clock + ", " + day;
}

// `text` as inline code, whatever backticks it holds.
function inlineCode(text: string): string {
  const runs = text.match(/`+/g) ?? [];
  const fence = "`".repeat(Math.max(0, ...runs.map((r) => r.length)) + 1);
  const pad = text.startsWith("`") || text.endsWith("`") ? " " : "";
  return fence + pad + text + pad + fence;
}

// One tool call as a list line: "- Команда `ls -la` — готово".
export function toolLine(tool: ToolCallView): string {
  const { label, subject } = describeTool(tool.name, tool.arguments);
  const what = subject !== "" ? label + " " + inlineCode(subject) : label;
  return "- " + what + " — " + STATUS_TEXT[tool.status];
}

// A heading line's text: one line, without the marks that would end it.
function headingText(title: string): string {
  const line = title.replace(/\s+/g, " ").trim();
  return line === "" ? "Диалог" : line.replace(/^#+\s*/, "");
}

export function conversationMarkdown(
  title: string,
  messages: readonly ExportMessage[],
  formatTime: (time: string | undefined) => string = exportTime,
): string {
  const parts = ["# " + headingText(title)];
  for (const m of messages) {
    const who = m.role === "user" ? "Вы" : "Помощник";
    const when = formatTime(m.created_at);
    parts.push("### " + who + (when !== "" ? " · " + when : ""));
    if (m.tools && m.tools.length > 0) parts.push(m.tools.map(toolLine).join("\n"));
    const content = m.content.replace(/\r\n?/g, "\n").replace(/\s+$/, "");
    if (content !== "") parts.push(content);
  }
  return parts.join("\n\n") + "\n";
}

// A file name for the conversation: its title without the characters file
// systems refuse, at most 80 characters, ".md" at the end.
export function exportFileName(title: string): string {
  const cleaned = title
    .replace(/[\u0000-\u001f\u007f/\\:*?"<>|]+/g, " ")
    .replace(/\s+/g, " ")
    .trim()
    .replace(/^\.+/, "")
    .replace(/[. ]+$/, "");
  const chars = Array.from(cleaned);
  const base = chars.length > 80 ? chars.slice(0, 80).join("").trim() : cleaned;
  return (base === "" ? "Диалог" : base) + ".md";
}

// Hands the text to the browser as a download.
export function downloadText(fileName: string, text: string, type = "text/markdown;charset=utf-8"): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  link.rel = "noopener";
  link.style.display = "none";
  document.body.appendChild(link);
  link.click();
  link.remove();
  // The download has its own copy once it started.
  window.setTimeout(() => URL.revokeObjectURL(url), 10_000);
}
