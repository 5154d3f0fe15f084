import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError, request, upload, type FetchLike } from "./api";

const FALLBACK = "Что-то пошло не так. Попробуйте ещё раз.";

function answering(status: number, body: string | null): { fetch: FetchLike; calls: { url: string; init: RequestInit }[] } {
  const calls: { url: string; init: RequestInit }[] = [];
  return {
    calls,
    fetch: async (url, init) => {
      calls.push({ url, init: init ?? {} });
      return new Response(body, { status });
    },
  };
}

async function failure(promise: Promise<unknown>): Promise<ApiError> {
  try {
    await promise;
  } catch (err) {
    expect(err).toBeInstanceOf(ApiError);
    return err as ApiError;
  }
  throw new Error("the request did not fail");
}

describe("request: answers", () => {
  it.each([
    { name: "204 yields no value", status: 204, body: null, value: undefined },
    { name: "JSON object", status: 200, body: '{"authenticated":true,"email":"a@b.c"}', value: { authenticated: true, email: "a@b.c" } },
    { name: "JSON array", status: 200, body: "[]", value: [] },
    { name: "unparsable body counts as empty", status: 200, body: "<html>", value: {} },
    { name: "empty body counts as empty", status: 200, body: "", value: {} },
  ])("$name", async ({ status, body, value }) => {
    const { fetch } = answering(status, body);
    expect(await request("/api/x", {}, fetch)).toEqual(value);
  });

  it.each([
    { status: 401, body: '{"error":"требуется вход в аккаунт"}', message: "требуется вход в аккаунт" },
    { status: 500, body: '{"message":"внутренний сбой"}', message: "внутренний сбой" },
    { status: 400, body: '{"error":"первое","message":"второе"}', message: "первое" },
    { status: 400, body: '{"error":"","message":"второе"}', message: "второе" },
    { status: 400, body: '{"error":42}', message: FALLBACK },
    { status: 502, body: "Bad Gateway", message: FALLBACK },
    { status: 404, body: "", message: FALLBACK },
    { status: 409, body: '["error"]', message: FALLBACK },
    { status: 403, body: "null", message: FALLBACK },
  ])("status $status with $body fails with “$message”", async ({ status, body, message }) => {
    const { fetch } = answering(status, body);
    const err = await failure(request("/api/x", {}, fetch));
    expect(err.status).toBe(status);
    expect(err.message).toBe(message);
  });

  it("a request that gets no answer fails with status 0 and no message", async () => {
    const fetch: FetchLike = async () => {
      throw new TypeError("Failed to fetch");
    };
    const err = await failure(request("/api/x", {}, fetch));
    expect(err.status).toBe(0);
    expect(err.message).toBe("");
  });
});

describe("request: what is sent", () => {
  it.each([
    { name: "a body without a type gets JSON", init: { method: "POST", body: "{}" }, type: "application/json" },
    { name: "a given type is kept", init: { method: "POST", body: "a=1", headers: { "content-type": "text/plain" } }, type: "text/plain" },
    { name: "no body, no type", init: { method: "POST" }, type: null },
    { name: "a plain GET", init: {}, type: null },
  ])("$name", async ({ init, type }) => {
    const { fetch, calls } = answering(200, "{}");
    await request("/api/settings", init as RequestInit, fetch);
    expect(calls).toHaveLength(1);
    expect(calls[0].url).toBe("/api/settings");
    expect(calls[0].init.credentials).toBe("same-origin");
    expect(new Headers(calls[0].init.headers).get("Content-Type")).toBe(type);
    expect(calls[0].init.method).toBe((init as RequestInit).method);
    expect(calls[0].init.body).toBe((init as RequestInit).body);
  });
});

// A stand-in for XMLHttpRequest that answers as told once the body is sent,
// reporting the upload's progress in two steps first.
function fakeXhr(answer: { status: number; body: string } | "network") {
  const sent: { method: string; url: string; body: unknown; credentials: boolean }[] = [];
  class Fake {
    status = 0;
    responseText = "";
    withCredentials = false;
    upload: { onprogress: ((e: { lengthComputable: boolean; loaded: number; total: number }) => void) | null } = {
      onprogress: null,
    };
    onload: (() => void) | null = null;
    onerror: (() => void) | null = null;
    onabort: (() => void) | null = null;
    private method = "";
    private url = "";
    open(method: string, url: string) {
      this.method = method;
      this.url = url;
    }
    setRequestHeader() {}
    abort() {
      this.onabort?.();
    }
    send(body: unknown) {
      sent.push({ method: this.method, url: this.url, body, credentials: this.withCredentials });
      this.upload.onprogress?.({ lengthComputable: true, loaded: 5, total: 10 });
      this.upload.onprogress?.({ lengthComputable: true, loaded: 10, total: 10 });
      if (answer === "network") {
        this.onerror?.();
        return;
      }
      this.status = answer.status;
      this.responseText = answer.body;
      this.onload?.();
    }
  }
  vi.stubGlobal("XMLHttpRequest", Fake);
  return sent;
}

describe("upload", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("posts the file with the page's credentials, reports progress and gives the answer", async () => {
    const sent = fakeXhr({ status: 201, body: '{"path":"uploads/a.txt","name":"a.txt","size":10}' });
    const progress: number[] = [];
    const file = new Blob(["0123456789"]);
    const answer = await upload("/api/uploads?name=a.txt", file, (p) => progress.push(p));
    expect(answer).toEqual({ path: "uploads/a.txt", name: "a.txt", size: 10 });
    expect(progress).toEqual([0.5, 1, 1]);
    expect(sent).toEqual([{ method: "POST", url: "/api/uploads?name=a.txt", body: file, credentials: true }]);
  });

  it.each([
    ["the body's error", { status: 413, body: '{"error":"Файл «a» больше 20 МБ. Такие файлы передать нельзя."}' }, 413, "Файл «a» больше 20 МБ. Такие файлы передать нельзя."],
    ["the fallback for a body without one", { status: 500, body: "oops" }, 500, FALLBACK],
    ["no message without an answer", "network" as const, 0, ""],
  ])("a failure carries %s", async (_name, answer, status, message) => {
    fakeXhr(answer);
    const err = await failure(upload("/api/uploads?name=a", new Blob(["x"]), () => {}));
    expect(err.status).toBe(status);
    expect(err.message).toBe(message);
  });
});
