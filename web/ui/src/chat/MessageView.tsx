import { memo, useCallback, useEffect, useRef, useState } from "react";
import { copyText } from "../clipboard";
import { useLatest } from "../hooks/useLatest";
import { Icon } from "../Icon";
import type { MediaCard } from "./files";
import { FileChips, MediaCards } from "./FileViews";
import type { ChatMessage } from "./frames";
import { MarkdownView } from "./MarkdownView";
import { describeTool, detailText, STATUS_TEXT, type ToolCallView } from "./tools";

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

// One message of the conversation: the person's bubble with its files, a
// notice line, or the assistant's answer with the tools it used.
export const MessageView = memo(function MessageView({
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
  const rendered = useLatest(onRendered);
  const typingNow = useLatest(typing);
  const onDrawn = useCallback((element: HTMLElement) => {
    const bubble = element.parentElement;
    if (typingNow.current && !fullNow.current && bubble && atFullWidth(bubble)) {
      fullNow.current = true;
      setFull(true);
    }
    rendered.current();
  }, [rendered, typingNow]);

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

// The assistant is writing: three bouncing dots.
export function TypingBubble() {
  return (
    <div className="msg-row msg-row-assistant">
      <div className="bubble bubble-assistant typing" role="img" aria-label="Помощник печатает">
        <span className="dot" />
        <span className="dot" />
        <span className="dot" />
      </div>
    </div>
  );
}
