// The one request function every screen uses to talk to the local backend.

import { asRecord } from "./json";

export const GENERIC_ERROR = "Что-то пошло не так. Попробуйте ещё раз.";

// A failed request: `status` is the HTTP status (0 when no answer arrived)
// and `message` the text to show. A request that got no answer at all
// carries an empty message, so each screen shows its own fallback text.
export class ApiError extends Error {
  readonly status: number;

  constructor(status: number, message: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

function textField(body: unknown, key: string): string {
  const value = asRecord(body)?.[key];
  return typeof value === "string" && value !== "" ? value : "";
}

// The message a failed answer shows: its body's `error`, else `message`,
// else the general fallback.
export function errorMessageOf(body: unknown): string {
  return textField(body, "error") || textField(body, "message") || GENERIC_ERROR;
}

function hasContentType(headers: HeadersInit | undefined): boolean {
  if (!headers) return false;
  return new Headers(headers).has("Content-Type");
}

// Sends `init` to `path` on the page's own origin. A 204 answer resolves to
// undefined; any other answer's body is parsed as JSON (a body that does not
// parse counts as empty, i.e. {}). A non-success status rejects with an
// ApiError.
export async function request<T = unknown>(
  path: string,
  init: RequestInit = {},
  fetchImpl: FetchLike = (input, options) => fetch(input, options),
): Promise<T | undefined> {
  const headers = new Headers(init.headers);
  if (init.body !== undefined && init.body !== null && !hasContentType(init.headers)) {
    headers.set("Content-Type", "application/json");
  }
  let response: Response;
  try {
    response = await fetchImpl(path, { ...init, headers, credentials: "same-origin" });
  } catch {
    throw new ApiError(0, "");
  }
  if (response.status === 204) return undefined;
  let body: unknown = {};
  try {
    const text = await response.text();
    body = text === "" ? {} : JSON.parse(text);
  } catch {
    body = {};
  }
  if (!response.ok) throw new ApiError(response.status, errorMessageOf(body));
  return body as T;
}

// A JSON body for `request`.
export function jsonBody(value: unknown): RequestInit["body"] {
  return JSON.stringify(value);
}

// The text a screen shows for a failed request: the error's message, or the
// screen's own fallback when it has none.
export function messageOr(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message.trim() !== "") return error.message;
  return fallback;
}

// A file sent as the whole body of a POST to `path` on the page's own
// origin, reporting the share sent so far (0..1) as it goes; the same
// answers and errors as `request`. XMLHttpRequest, because fetch cannot tell
// how much of a body has gone out.
export function upload<T = unknown>(
  path: string,
  body: Blob,
  onProgress: (sent: number) => void,
  signal?: AbortSignal,
): Promise<T | undefined> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", path);
    xhr.withCredentials = true;
    xhr.setRequestHeader("Content-Type", "application/octet-stream");
    xhr.upload.onprogress = (event) => {
      if (event.lengthComputable && event.total > 0) onProgress(event.loaded / event.total);
    };
    xhr.onerror = () => reject(new ApiError(0, ""));
    xhr.onabort = () => reject(new ApiError(0, ""));
    xhr.onload = () => {
      if (xhr.status === 204) {
        resolve(undefined);
        return;
      }
      let parsed: unknown = {};
      try {
        parsed = xhr.responseText === "" ? {} : JSON.parse(xhr.responseText);
      } catch {
        parsed = {};
      }
      if (xhr.status < 200 || xhr.status >= 300) {
        reject(new ApiError(xhr.status, errorMessageOf(parsed)));
        return;
      }
      onProgress(1);
      resolve(parsed as T);
    };
    signal?.addEventListener("abort", () => xhr.abort(), { once: true });
    xhr.send(body);
  });
}
