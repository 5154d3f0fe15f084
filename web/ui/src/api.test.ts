import { describe, expect, it } from "vitest";
import { ApiError, request, type FetchLike } from "./api";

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
