import { describe, expect, it } from "vitest";
import { openExternal, type OpenerEnv } from "./links";

interface Recorded {
  native: string[];
  posted: string[];
  windows: string[];
}

function env(options: { native: boolean; postFails?: boolean }): { env: OpenerEnv; seen: Recorded } {
  const seen: Recorded = { native: [], posted: [], windows: [] };
  return {
    seen,
    env: {
      nativeOpen: options.native ? (url) => void seen.native.push(url) : undefined,
      postOpenUrl: async (url) => {
        seen.posted.push(url);
        if (options.postFails) throw new Error("HTTP 500");
      },
      openWindow: (url) => void seen.windows.push(url),
    },
  };
}

describe("outside-link opener", () => {
  it.each([
    ["https://velmor.app/register", "https://velmor.app/register"],
    ["http://example.com", "http://example.com"],
    ["HTTPS://EXAMPLE.COM/a", "HTTPS://EXAMPLE.COM/a"],
    ["  https://example.com/x \n", "https://example.com/x"],
    ["mailto:support@velmor.app?subject=Поддержка%20Velmor", "mailto:support@velmor.app?subject=Поддержка%20Velmor"],
    ["MailTo:a@b.c", "MailTo:a@b.c"],
  ])("opens %j", async (url, opened) => {
    const { env: e, seen } = env({ native: false });
    await openExternal(url, e);
    expect(seen).toEqual({ native: [], posted: [opened], windows: [] });
  });

  it.each([
    "javascript:alert(1)",
    " JavaScript:alert(1)",
    "data:text/html,<b>x</b>",
    "file:///etc/passwd",
    "ftp://example.com",
    "vbscript:msgbox",
    "/privacy.html",
    "#top",
    "//example.com",
    "https:example.com",
    "http:/example.com",
    "mailto",
    "",
    "   ",
  ])("ignores %j", async (url) => {
    for (const native of [true, false]) {
      const { env: e, seen } = env({ native, postFails: true });
      await openExternal(url, e);
      expect(seen).toEqual({ native: [], posted: [], windows: [] });
    }
  });

  it.each([
    { name: "desktop window: its own function only", native: true, postFails: false, seen: { native: ["https://x.org"], posted: [], windows: [] } },
    { name: "browser: the backend opens it", native: false, postFails: false, seen: { native: [], posted: ["https://x.org"], windows: [] } },
    { name: "backend refuses: a new window", native: false, postFails: true, seen: { native: [], posted: ["https://x.org"], windows: ["https://x.org"] } },
  ])("$name", async ({ native, postFails, seen }) => {
    const recorded = env({ native, postFails });
    await openExternal(" https://x.org ", recorded.env);
    expect(recorded.seen).toEqual(seen);
  });
});
