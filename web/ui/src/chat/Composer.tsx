import { useLayoutEffect, useRef, type FormEvent, type KeyboardEvent, type RefObject } from "react";
import { Icon } from "../Icon";
import { IconButton } from "../ui";
import { AttachmentList, type PendingFiles } from "./Attachments";
import { PaperclipIcon } from "./FileViews";
import { TEXT_FILES_UNAVAILABLE } from "./files";

export interface ComposerProps {
  input: string;
  onInput: (text: string) => void;
  // An answer is on its way: the send button stops it instead.
  waiting: boolean;
  // Called only when there is something to send and nothing in the way.
  onSend: () => void;
  onStop: () => void;
  attachments: PendingFiles;
  filesAllowed: boolean;
  // The attach button was pressed where files are not allowed.
  onFilesUnavailable: () => void;
  // The message field, for the screen to put the focus in.
  inputRef: RefObject<HTMLTextAreaElement | null>;
}

// The message being written: its attached files, the attach button, the
// field (Enter sends, Shift+Enter starts a new line) and send or stop.
export function Composer({
  input,
  onInput,
  waiting,
  onSend,
  onStop,
  attachments,
  filesAllowed,
  onFilesUnavailable,
  inputRef,
}: ComposerProps) {
  const fileInput = useRef<HTMLInputElement>(null);
  const { pending, addFiles, dropPending, readyFiles, uploading } = attachments;

  // The field grows with its text.
  useLayoutEffect(() => {
    const el = inputRef.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = Math.min(el.scrollHeight, 200) + "px";
  }, [input, inputRef]);

  const canSend = !waiting && !uploading && (input.trim() !== "" || readyFiles.length > 0);
  const send = () => {
    if (canSend) onSend();
  };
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

  return (
    <>
      <AttachmentList files={pending} onRemove={dropPending} />
      <form className="composer" onSubmit={onSubmit}>
        <IconButton
          icon={<PaperclipIcon />}
          className="btn-attach"
          label="Приложить файл"
          title={filesAllowed ? "Приложить файл" : TEXT_FILES_UNAVAILABLE}
          aria-disabled={filesAllowed ? undefined : true}
          aria-describedby={filesAllowed ? undefined : "attach-unavailable"}
          onClick={() => {
            if (filesAllowed) fileInput.current?.click();
            else onFilesUnavailable();
          }}
        />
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
          ref={inputRef}
          autoFocus
          rows={1}
          placeholder="Напишите сообщение…"
          aria-label="Сообщение"
          value={input}
          onChange={(e) => onInput(e.target.value)}
          onKeyDown={onKeyDown}
        />
        {waiting ? (
          <button type="button" className="btn btn-secondary btn-send" aria-label="Остановить" onClick={onStop}>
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
    </>
  );
}
